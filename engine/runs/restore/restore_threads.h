// The restore threads: one fixed pool per call of runOnRestoreThreads, whose
// threads take jobs (the files of a run, or the blocks of one large version
// on a share of the pool while other versions use the other shares) in
// order. Each block is fetched from one vault into memory, decrypted
// and inflated on the thread that fetched it and checked against the digest
// its Blocks row names. With INI threads set the pool has up to restoreThreadCount()
// threads; with threads 0 the calling thread does every job one by one.
// Every thread is joined before the call returns.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/config/settings.h"
#include "engine/foundation/keys/digests.h"
#include "engine/runs/restore/version_fetch.h"

namespace vorn {

constexpr int kMinRestoreThreads = 2;
constexpr int kMaxRestoreThreads = 32;

// One block of a version: where it comes from and how its fetch went.
struct BlockFetch {
  int64_t blockID = 0;
  Digest digest{};          // SHA-256 of the block's plain bytes
  std::string source;       // object path in the vault
  int result = 0;           // 0 fetched; else the failure
  uint64_t fetchedBytes = 0;  // stored (encrypted) size of the object
};

// Sizes the pool once per process: 2 + the winsvc slot's upload speed / 16
// with a winsvc vault in use, else 3 x processors + 4; within 2 .. 32.
int initRestoreThreads(Settings& settings);
int restoreThreadCount();

// A part of the restore pool: the threads numbered firstThread ..
// firstThread + threads - 1. A thread's number names its own resources (its
// download file in the cache, its vault client), so shares that work at
// the same time never overlap.
struct RestorePoolShare {
  size_t threads = 0;
  int firstThread = 0;
};

// The whole pool: restoreThreadCount() threads from 0.
RestorePoolShare wholeRestorePool();

// The pool of threads split for runners that work side by side: one share
// of threads / runners threads (at least 1) for each runner, one after the
// other from thread 0, never more shares than threads: every number stays
// below threads.
std::vector<RestorePoolShare> splitRestorePool(size_t threads, size_t runners);

// Runs job(index, thread) for every index below count: on the calling thread
// (the share's first thread) and up to share.threads - 1 more (the share's
// next numbers), each taking the next index in order. A thread the system
// refuses leaves its part to the others; a stop ends the taking of new
// indexes. Every thread is joined before the call returns.
using RestoreJob = std::function<void(size_t index, int thread)>;
void runOnRestoreThreads(Settings& settings, size_t count, const RestorePoolShare& share, const RestoreJob& job);

// Runs worker(thread) once on the calling thread (the share's first thread)
// and once on each of up to min(share.threads, most) - 1 more threads (the
// share's next numbers); each worker finds its own work. A thread the
// system refuses leaves its part to the others. Every thread is joined
// before the call returns.
using RestoreWorker = std::function<void(int thread)>;
void runRestoreWorkers(const RestorePoolShare& share, size_t most, const RestoreWorker& worker);

// Fetches the blocks in order on the calling thread and hands each one's
// checked plain bytes to sink: read straight from a local vault folder, or
// downloaded through the thread's own file in the cache (its number names
// it, so threads never share one). 0; the first failure (logged with the
// display name), which ends the fetching; sink's non-zero result; or
// platform::Result::Cancelled. counters.transferred grows by the bytes
// fetched.
using PlainBlockSink = std::function<int(const std::vector<uint8_t>& plain)>;
[[nodiscard]] int fetchBlocksInOrder(Settings& settings, int thread, int slot, std::string_view displayName,
                       std::vector<BlockFetch>& blocks, RestoreCounters& counters, const PlainBlockSink& sink);

// Versions whose blocks are being fetched on shares of the pool, open to
// restore threads that have nothing else to do: such a thread fetches the
// next block of one of them under its own number, so its share's threads
// and it never use one number at once. A version leaves the board before
// its fetching ends, once no helper is inside it.
struct HelpedVersion;
class RestoreHelpBoard {
 public:
  // Fetches blocks of the open versions on the calling thread (its restore
  // thread number) while any of them has a block left to take; returns when
  // none has, or the run is stopped.
  void help(const Settings& settings, int thread);

 private:
  friend class HelpedVersionEntry;
  std::mutex lock_;
  std::condition_variable left_;  // a helper left a version
  std::vector<HelpedVersion*> open_;
  size_t turn_ = 0;  // spreads helpers over the open versions
};

// The same with the blocks fetched on the share's restore threads (with INI
// threads 0 on the calling thread): sink still sees every block in block
// order, one call at a time, on whichever thread holds the next block, while
// at most twice the share's size of blocks wait in memory. The first failure
// in block order is the result. With a board, the version is open on it
// while its blocks are fetched, and the blocks its helpers may take wait in
// memory as well (at most kHelpedBlocksAhead more).
constexpr size_t kHelpedBlocksAhead = 16;
[[nodiscard]] int fetchBlocksOnThreads(Settings& settings, const RestorePoolShare& share, int slot,
                                       std::string_view displayName, std::vector<BlockFetch>& blocks,
                                       RestoreCounters& counters, const PlainBlockSink& sink,
                                       RestoreHelpBoard* board = nullptr);

}  // namespace vorn
