/*
 * Fetches a version's blocks from one vault slot, either to cache files or straight to a sink in
 * memory, and spreads such jobs over a pool of threads. Both routes go through fetchPlainBlock,
 * which downloads, decrypts and checks a block against its digest and leaves the outcome in the
 * block's own record. Pool threads share only an atomic index, so the counters are summed after
 * the join, on the calling thread. The pool size is fixed by the first initRestoreThreads call and
 * stays at the minimum until then.
 */
#include "engine/runs/restore_threads.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#include "engine/foundation/log/logger.h"
#include "engine/runs/local_transforms.h"
#include "engine/vaults/vault_slots.h"
#include "platform/file_handle.h"
#include "platform/files.h"

namespace vorn {

namespace {

constexpr int kUserKey = 0;
// A block object is one encrypted block of at most 16 MiB plain.
constexpr uint64_t kBlockObjectCap = uint64_t{20} << 20;

std::once_flag g_sizeOnce;
std::atomic<int> g_maxThreads{kMinRestoreThreads};

// The speed figure can only lower the processor figure. With 8 processors the count is 3 * 8 + 4 =
// 28; a winsvc upload speed of 160 gives 2 + 10 = 12, so 12 is used. If several slots match, the
// last one's speed counts.
int computeThreadCount(const Settings& s) {
  int winsvc = 0;
  for (int slot = 1; slot < kVaultSlots; ++slot) {
    const size_t i = static_cast<size_t>(slot);
    // Bit 0 of rindices stands for slot 1, since slot 0 has no bit there.
    if ((s.rindices & (1u << (slot - 1))) != 0 && (s.rflags[i] & kVaultFlagBackup) != 0 &&
        s.rmethod[i] == VDB_WINSVC)
      winsvc = slot;
  }
  // hardware_concurrency may return 0 when the count is unknown.
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  int n = static_cast<int>(std::min(126u, 3 * processors + 4));
  if (winsvc != 0) {
    const double up = s.run.mbpsUp[static_cast<size_t>(winsvc)];
    const int bySpeed = 2 + static_cast<int>(up > 0 ? up / 16 : 0);
    n = std::min(n, bySpeed);
  }
  return std::clamp(n, kMinRestoreThreads, kMaxRestoreThreads);
}

// The plain bytes of a downloaded object; a block whose bytes do not hash to
// its Blocks digest is damaged, never joined.
int decryptBlock(Settings& s, const std::string& encrypted, BlockFetch& b, std::string_view displayName,
                 std::vector<uint8_t>& plain) {
  std::string stored;
  if (const uint32_t rc = platform::readWholeFile(encrypted, stored, kBlockObjectCap); rc != 0)
    return static_cast<int>(rc);
  // Set before decryption, so a block that arrives but proves damaged still counts as transferred.
  b.fetchedBytes = stored.size();
  const std::string context(displayName);
  const int rc = LocalDecryptBuffer(s, std::span(reinterpret_cast<const uint8_t*>(stored.data()), stored.size()),
                                    plain, nullptr, nullptr, kUserKey, context.c_str());
  if (rc != 0) return rc;
  Digest got{};
  if (sha256DigestLong(plain.data(), plain.size(), got) != 1 || got != b.digest) return kRestoreBlockFailed;
  return 0;
}

int writePlainFile(const std::string& path, const std::vector<uint8_t>& plain) {
  platform::FileHandle out;
  if (const uint32_t e = out.open(path, platform::OpenMode::kCreateAlways); e != 0) return static_cast<int>(e);
  if (!out.write(plain.data(), plain.size())) return kRestoreBlockFailed;
  // The close is checked too, because a write error may only show up there.
  return out.close() == 0 ? 0 : kRestoreBlockFailed;
}

// Downloads one block under downloadPath and gives its checked plain bytes;
// the download is removed again. The result is kept in the record.
void fetchPlainBlock(Settings& s, int thread, int slot, std::string_view displayName, BlockFetch& b,
                     const std::string& downloadPath, std::vector<uint8_t>& plain) {
  b.result = vault_download(s, thread, slot, downloadPath, b.source, std::string(displayName));
  if (b.result == 0) b.result = decryptBlock(s, downloadPath, b, displayName, plain);
  // Removed after success and failure alike: the plain bytes are in memory by now, and the
  // thread's next block may use the same path.
  platform::removeFile(downloadPath);
}

// Fetches one block into its plain cache file; its result is kept in the
// record.
void fetchBlock(Settings& s, int thread, int slot, std::string_view displayName, BlockFetch& b) {
  std::vector<uint8_t> plain;
  fetchPlainBlock(s, thread, slot, displayName, b, b.cachePath + ".enc", plain);
  if (b.result == 0) b.result = writePlainFile(b.cachePath, plain);
  // A partly written cache file must not be left to pass for a block.
  if (b.result != 0) platform::removeFile(b.cachePath);
}

void logBlockFailure(const Settings& s, std::string_view displayName, const BlockFetch& b, int slot) {
  const std::string name(displayName);
  const std::string hex = digestToHex(b.digest);
  const int method = slot == 0 ? 0 : s.rmethod[static_cast<size_t>(slot)];
  if (b.result == VAULT_RC_NOT_FOUND)
    logMessage(name.c_str(), kLogError,
               "encountered restoring [%s], could not find block [%s] or write file locally in cache using method %d",
               name.c_str(), hex.c_str(), method);
  else
    logMessage(name.c_str(), kLogError,
               "encountered restoring [%s], problem %d encountered downloading block [%s] for method %d",
               name.c_str(), b.result, hex.c_str(), method);
}

// Looked at between blocks, so a download already under way runs to its end.
bool stopped(const Settings& s) { return s.run.cancelFlag.load() != 0 || s.run.fatalFlag.load() != 0; }

// The blocks in order on the calling thread; the first failure ends the
// version.
void fetchInOrder(Settings& s, int slot, std::string_view displayName, uint64_t itemBytes,
                  std::vector<BlockFetch>& blocks, RestoreCounters& counters) {
  // A stop leaves the remaining records at result 0, so the caller has to test for it separately.
  for (size_t j = 0; j < blocks.size() && !stopped(s); ++j) {
    reportRestoreProgress(s, {"transferring", &counters, displayName, blocks.size(), j, itemBytes, false});
    fetchBlock(s, 0, slot, displayName, blocks[j]);
    if (blocks[j].result != 0) return;
  }
}

// Up to the pool's size of threads take the blocks in block order; once a
// block fails no further block is taken.
void fetchThreaded(Settings& s, int slot, std::string_view displayName, std::vector<BlockFetch>& blocks) {
  std::atomic<bool> failed{false};
  runOnRestoreThreads(s, blocks.size(), static_cast<size_t>(restoreThreadCount()), [&](size_t j, int thread) {
    // After a failure the remaining indexes are still handed out but return at once, their records
    // untouched. Blocks already in progress finish.
    if (failed.load()) return;
    fetchBlock(s, thread, slot, displayName, blocks[j]);
    if (blocks[j].result != 0) failed.store(true);
  });
}

}  // namespace

int initRestoreThreads(Settings& settings) {
  // Later calls keep the first count, even with other settings.
  std::call_once(g_sizeOnce, [&] {
    g_maxThreads.store(computeThreadCount(settings));
    logMessage(nullptr, -kLogLog, "THREADING initializing restore max_threads[%d]", g_maxThreads.load());
  });
  return 0;
}

int restoreThreadCount() { return g_maxThreads.load(); }

void runOnRestoreThreads(Settings& settings, size_t count, size_t threads, const RestoreJob& job) {
  std::atomic<size_t> next{0};
  auto work = [&](int thread) {
    // fetch_add gives each index to one thread only. The stop test comes first, so no index is
    // taken after a stop is seen.
    for (size_t j; !stopped(settings) && (j = next.fetch_add(1)) < count;) job(j, thread);
  };
  std::vector<std::thread> pool;
  // The calling thread is one of the workers: 5 jobs on 8 threads start 4 helpers. With count 0
  // nothing is subtracted, which keeps the unsigned value from wrapping.
  const size_t helpers = std::min(count, std::max<size_t>(threads, 1)) - (count > 0 ? 1 : 0);
  // Reserved up front so that emplace_back never reallocates while threads are running; an
  // exception there would destroy joinable threads and end the process.
  pool.reserve(helpers);
  for (size_t t = 0; t < helpers; ++t) {
    try {
      pool.emplace_back(work, static_cast<int>(t + 1));
    } catch (const std::system_error& e) {
      logMessage(nullptr, kLogWarning,
                 "Unable to launch restore thread (%d); Microsoft System Error Code %ld.  Will attempt to backup on "
                 "main thread.",
                 e.code().value(), 0L);
      break;
    }
  }
  work(0);
  // The threads hold references to next, job and settings, so they must end before this frame
  // does.
  for (std::thread& t : pool) t.join();
}

int fetchBlocksInOrder(Settings& settings, int thread, int slot, std::string_view displayName,
                       std::vector<BlockFetch>& blocks, RestoreCounters& counters, const PlainBlockSink& sink) {
  const std::string download =
      platform::joinPath(settings.cache, "restore-" + std::to_string(thread) + ".enc");
  std::vector<uint8_t> plain;
  for (BlockFetch& b : blocks) {
    if (stopped(settings)) return platform::kResultCancelled;
    fetchPlainBlock(settings, thread, slot, displayName, b, download, plain);
    // Added before the result is tested, so a failed block's bytes count as well.
    counters.transferred += b.fetchedBytes;
    if (b.result != 0) {
      logBlockFailure(settings, displayName, b, slot);
      return b.result;
    }
    // A sink failure is passed on without a log line here.
    if (const int rc = sink(plain); rc != 0) return rc;
  }
  return 0;
}

int downloadInodeBlocks(Settings& settings, int slot, std::string_view displayName, uint64_t itemBytes,
                        std::vector<BlockFetch>& blocks, RestoreCounters& counters) {
  if (settings.threads == 0)
    fetchInOrder(settings, slot, displayName, itemBytes, blocks, counters);
  else {
    reportRestoreProgress(settings, {"transferring", &counters, displayName, blocks.size(), 0, itemBytes, false});
    fetchThreaded(settings, slot, displayName, blocks);
  }
  int result = 0;
  for (BlockFetch& b : blocks) {
    counters.transferred += b.fetchedBytes;
    // The first failure in block order is logged and returned, whichever happened first: if blocks
    // 5 and 2 fail, block 2 is reported. The loop still runs on to add up every block's bytes.
    if (result == 0 && b.result != 0) {
      logBlockFailure(settings, displayName, b, slot);
      result = b.result;
    }
  }
  // Blocks skipped by a stop look like successes, so this test keeps an incomplete set from
  // returning 0. A real failure takes precedence over the cancel.
  if (result == 0 && stopped(settings)) result = platform::kResultCancelled;
  return result;
}

}  // namespace vorn
