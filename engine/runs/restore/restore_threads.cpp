#include "engine/runs/restore/restore_threads.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "engine/foundation/catalogue/vault_db.h"
#include "engine/foundation/log/logger.h"
#include "engine/runs/restore/block_check.h"
#include "engine/vaults/core/vault_backend.h"
#include "engine/vaults/slots/vault_slots.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/files.h"
#include "platform/host/host.h"

namespace vorn {

namespace {

// The restore's thread count is measured once for the process, so every
// restore of it asks the same number of threads.
std::once_flag g_sizeOnce;
std::atomic<int> g_maxThreads{kMinRestoreThreads};

int computeThreadCount(const Settings& s) {
  int paced = 0;
  for (int slot = 1; slot < kVaultSlots; ++slot) {
    const size_t i = static_cast<size_t>(slot);
    if ((s.config.rindices & (1u << (slot - 1))) != 0 && (s.config.rflags[i] & kVaultFlagBackup) != 0 &&
        vault_backend_for(s.config, slot).capabilities.threadsByUploadRate)
      paced = slot;
  }
  const unsigned processors = platform::usableProcessors();
  int n = static_cast<int>(std::min(126u, 3 * processors + 4));
  if (paced != 0) {
    const double up = s.run.mbpsUp[static_cast<size_t>(paced)];
    const int bySpeed = 2 + static_cast<int>(up > 0 ? up / 16 : 0);
    n = std::min(n, bySpeed);
  }
  return std::clamp(n, kMinRestoreThreads, kMaxRestoreThreads);
}

bool stopped(const Settings& s) { return s.run.cancelFlag.load() != 0 || s.run.fatalFlag.load() != 0; }

// Fetches one block from the slot and gives its checked plain bytes; the
// result is kept in the record. What condemns the vault's copy (missing or
// damaged at two reads), or null.
const char* fetchFromSlot(Settings& s, int thread, int slot, const std::string& source, std::string_view displayName,
                          BlockFetch& b, std::vector<uint8_t>& plain) {
  // Kept by the thread from block to block: read over, never allocated again.
  thread_local std::string stored;
  const BlockReadBack r = readBackBlock(s, thread, slot, source, displayName, b.digest, stored, plain);
  b.result = r.result;
  b.fetchedBytes += r.fetchedBytes;
  if (r.verdict == StoredBlock::Sound) return nullptr;
  if (b.result == 0) b.result = kRestoreBlockFailed;
  return condemnation(s.run, r.verdict);
}

// The block from the first other vault (in restore order) whose records
// hold it and whose copy reads back as its digest: that vault, else -1 (the
// record keeps the first failure).
int fetchFromOtherVaults(Settings& s, int thread, int slot, std::string_view displayName, BlockFetch& b,
                         std::vector<uint8_t>& plain) {
  const BlockFetch first = b;
  const std::string hex = digestToHex(b.digest);
  for (int other : restoreSlotOrder(s)) {
    if (other == slot || stopped(s)) continue;
    DigestWords words{};
    if (getBlockIDSumFromVDB(s.catalogues, words, b.blockID, other) != 0 || wordsToDigest(words) != b.digest) continue;
    const char* bad = fetchFromSlot(s, thread, other, vault_block_object(s.config, other, hex), displayName, b, plain);
    if (b.result == 0) return other;
    if (bad != nullptr) (void)markBlockBad(s, other, b.blockID, hex, bad);  // a row left is an Error there
  }
  b.result = first.result;
  return -1;
}

// Fetches one block and gives its checked plain bytes; the result is kept
// in the record. A block the vault lacks, or whose object is damaged, is
// dropped from the vault's records (markBlockBad), never joined: another
// vault that holds a sound copy serves it in the same run, and the bad copy
// is then a Warning rather than an Error.
void fetchPlainBlock(Settings& s, int thread, int slot, std::string_view displayName, BlockFetch& b,
                     std::vector<uint8_t>& plain) {
  b.fetchedBytes = 0;
  const char* bad = fetchFromSlot(s, thread, slot, b.source, displayName, b, plain);
  if (b.result == 0) return;
  const int other = fetchFromOtherVaults(s, thread, slot, displayName, b, plain);
  const std::string hex = digestToHex(b.digest);
  // A row that cannot be dropped is an Error there; the restore goes on either way.
  if (bad != nullptr) (void)markBlockBad(s, slot, b.blockID, hex, bad, other >= 0 ? kLogWarning : kLogError);
  if (other >= 0)
    logMessage(std::string(displayName).c_str(), kLogInfo, "block [%s] of [%s] restored from vault [%s]", hex.c_str(),
               std::string(displayName).c_str(), s.config.rname[static_cast<size_t>(other)].c_str());
}

void logBlockFailure(const Settings& s, std::string_view displayName, const BlockFetch& b, int slot) {
  const std::string name(displayName);
  const std::string hex = digestToHex(b.digest);
  const int method = slot == 0 ? 0 : s.config.rmethod[static_cast<size_t>(slot)];
  if (b.result == VAULT_RC_NOT_FOUND)
    logMessage(name.c_str(), kLogError,
               "encountered restoring [%s], could not find block [%s] or write file locally in cache using method %d",
               name.c_str(), hex.c_str(), method);
  else
    logMessage(name.c_str(), kLogError,
               "encountered restoring [%s], problem %d encountered downloading block [%s] for method %d",
               name.c_str(), b.result, hex.c_str(), method);
}

// The blocks of one version on the pool, handed to the sink in block order.
// Threads take blocks in order; a block fetched before its turn waits in
// memory, and no thread runs more than a window of blocks ahead of the
// sink, so a large version never needs more than the window in memory. The
// thread whose block is next hands it, and every waiting one after it, to
// the sink: one thread at a time, in order.
class OrderedBlocks {
 public:
  OrderedBlocks(Settings& s, std::vector<BlockFetch>& blocks, const PlainBlockSink& sink, size_t window)
      : s_(s), blocks_(blocks), sink_(sink), window_(window), plains_(blocks.size()), ready_(blocks.size(), 0) {}

  // The next block to fetch, once its turn is near: its index, or the
  // number of blocks when every block is taken or the version ended.
  size_t claim() {
    std::unique_lock<std::mutex> g(lock_);
    turn_.wait(g, [&] { return ended_ || claimed_ >= blocks_.size() || claimed_ < next_ + window_; });
    if (ended_ || claimed_ >= blocks_.size()) return blocks_.size();
    return claimed_++;
  }

  void fetched(size_t j, std::vector<uint8_t>&& plain) {
    std::unique_lock<std::mutex> g(lock_);
    if (blocks_[j].result != 0 || stopped(s_)) ended_ = true;
    if (!ended_) {
      plains_[j] = std::move(plain);
      ready_[j] = 1;
    }
    // Only the holder of the next block hands blocks on.
    while (!ended_ && j == next_ && next_ < ready_.size() && ready_[next_] != 0) {
      std::vector<uint8_t> bytes = std::move(plains_[next_]);
      g.unlock();
      const int rc = sink_(bytes);
      g.lock();
      if (spares_.size() < window_) spares_.push_back(std::move(bytes));
      if (rc != 0) {
        sinkResult_ = rc;
        ended_ = true;
      }
      j = ++next_;
    }
    turn_.notify_all();
  }

  // A buffer for the next block's plain bytes: one the sink is done with
  // when there is one, so that a block overwrites pages already made
  // instead of taking fresh ones and filling them first.
  std::vector<uint8_t> spare() {
    std::lock_guard<std::mutex> g(lock_);
    if (spares_.empty()) return {};
    std::vector<uint8_t> bytes = std::move(spares_.back());
    spares_.pop_back();
    return bytes;
  }

  // 0 when every block reached the sink; else the sink's failure or the
  // cancellation. A block's own failure is in its record.
  int result() const {
    if (sinkResult_ != 0) return sinkResult_;
    return next_ == blocks_.size() ? 0 : platform::code(platform::Result::Cancelled);
  }

 private:
  Settings& s_;
  std::vector<BlockFetch>& blocks_;
  const PlainBlockSink& sink_;
  const size_t window_;
  std::mutex lock_;
  std::condition_variable turn_;
  std::vector<std::vector<uint8_t>> plains_;
  std::vector<std::vector<uint8_t>> spares_;  // at most a window of them
  std::vector<char> ready_;
  size_t next_ = 0;     // the block the sink takes next
  size_t claimed_ = 0;  // blocks taken by fetching threads
  bool ended_ = false;
  int sinkResult_ = 0;
};

// The first block failure in block order (logged), else the pipeline's
// result; the fetched bytes are counted either way.
int orderedResult(Settings& s, int slot, std::string_view displayName, const std::vector<BlockFetch>& blocks,
                  const OrderedBlocks& ordered, RestoreCounters& counters) {
  int result = 0;
  for (const BlockFetch& b : blocks) {
    counters.transferred += b.fetchedBytes;
    if (result == 0 && b.result != 0) {
      logBlockFailure(s, displayName, b, slot);
      result = b.result;
    }
  }
  return result != 0 ? result : ordered.result();
}

}  // namespace

// One version open on a board: its next block fetched on a helper's
// thread (false once none is left to take), and the helpers inside it.
struct HelpedVersion {
  std::function<bool(int thread)> fetchNext;
  int inside = 0;
  bool spent = false;  // no block left to take
};

// A version's time on a board (none without one): posted when made; when
// ended, it leaves the board and waits for its helpers to come out.
class HelpedVersionEntry {
 public:
  HelpedVersionEntry(RestoreHelpBoard* board, HelpedVersion& version) : board_(board), version_(version) {
    if (board_ == nullptr) return;
    std::lock_guard<std::mutex> g(board_->lock_);
    board_->open_.push_back(&version_);
  }
  ~HelpedVersionEntry() {
    if (board_ == nullptr) return;
    std::unique_lock<std::mutex> g(board_->lock_);
    std::erase(board_->open_, &version_);
    board_->left_.wait(g, [&] { return version_.inside == 0; });
  }
  HelpedVersionEntry(const HelpedVersionEntry&) = delete;
  HelpedVersionEntry& operator=(const HelpedVersionEntry&) = delete;

 private:
  RestoreHelpBoard* board_;
  HelpedVersion& version_;
};

void RestoreHelpBoard::help(const Settings& settings, int thread) {
  std::unique_lock<std::mutex> g(lock_);
  while (!stopped(settings)) {
    HelpedVersion* version = nullptr;
    for (size_t k = 0; k < open_.size() && version == nullptr; ++k) {
      HelpedVersion* v = open_[(turn_ + k) % open_.size()];
      if (!v->spent) version = v;
    }
    if (version == nullptr) return;
    ++turn_;
    ++version->inside;
    g.unlock();
    const bool more = version->fetchNext(thread);
    g.lock();
    if (!more) version->spent = true;
    --version->inside;
    left_.notify_all();
  }
}

int initRestoreThreads(Settings& settings) {
  std::call_once(g_sizeOnce, [&] {
    g_maxThreads.store(computeThreadCount(settings));
    logMessage(nullptr, -kLogLog, "THREADING initializing restore max_threads[%d]", g_maxThreads.load());
  });
  return 0;
}

int restoreThreadCount() { return g_maxThreads.load(); }

RestorePoolShare wholeRestorePool() { return {static_cast<size_t>(restoreThreadCount()), 0}; }

std::vector<RestorePoolShare> splitRestorePool(size_t threads, size_t runners) {
  const size_t count = std::min(runners, std::max<size_t>(threads, 1));
  std::vector<RestorePoolShare> shares(count);
  const size_t each = count == 0 ? 0 : std::max<size_t>(threads / count, 1);
  for (size_t r = 0; r < count; ++r) shares[r] = {each, static_cast<int>(r * each)};
  return shares;
}

void runRestoreWorkers(const RestorePoolShare& share, size_t most, const RestoreWorker& worker) {
  std::vector<std::thread> pool;
  const size_t helpers = std::min(most, std::max<size_t>(share.threads, 1)) - (most > 0 ? 1 : 0);
  pool.reserve(helpers);
  for (size_t t = 0; t < helpers; ++t) {
    try {
      pool.emplace_back(worker, share.firstThread + static_cast<int>(t + 1));
    } catch (const std::system_error& e) {
      logMessage(nullptr, kLogWarning,
                 "Unable to launch restore thread (%d); Microsoft System Error Code %ld.  Will attempt to backup on "
                 "main thread.",
                 e.code().value(), 0L);
      break;
    }
  }
  worker(share.firstThread);
  for (std::thread& t : pool) t.join();
}

void runOnRestoreThreads(Settings& settings, size_t count, const RestorePoolShare& share, const RestoreJob& job) {
  std::atomic<size_t> next{0};
  runRestoreWorkers(share, count, [&](int thread) {
    for (size_t j; !stopped(settings) && (j = next.fetch_add(1)) < count;) job(j, thread);
  });
}

int fetchBlocksInOrder(Settings& settings, int thread, int slot, std::string_view displayName,
                       std::vector<BlockFetch>& blocks, RestoreCounters& counters, const PlainBlockSink& sink) {
  // Kept by the thread from file to file: a small file costs no allocation,
  // and a block overwrites pages a block before it made.
  thread_local std::vector<uint8_t> plain;
  for (BlockFetch& b : blocks) {
    if (stopped(settings)) return platform::code(platform::Result::Cancelled);
    fetchPlainBlock(settings, thread, slot, displayName, b, plain);
    counters.transferred += b.fetchedBytes;
    if (b.result != 0) {
      logBlockFailure(settings, displayName, b, slot);
      return b.result;
    }
    if (const int rc = sink(plain); rc != 0) return rc;
  }
  return 0;
}

int fetchBlocksOnThreads(Settings& settings, const RestorePoolShare& share, int slot, std::string_view displayName,
                         std::vector<BlockFetch>& blocks, RestoreCounters& counters, const PlainBlockSink& sink,
                         RestoreHelpBoard* board) {
  if (settings.config.threads == 0)
    return fetchBlocksInOrder(settings, share.firstThread, slot, displayName, blocks, counters, sink);
  const size_t window = 2 * std::max<size_t>(share.threads, 1) + (board != nullptr ? kHelpedBlocksAhead : 0);
  OrderedBlocks ordered(settings, blocks, sink, window);
  HelpedVersion helped{[&](int thread) {
    const size_t j = ordered.claim();
    if (j == blocks.size()) return false;
    std::vector<uint8_t> plain = ordered.spare();
    fetchPlainBlock(settings, thread, slot, displayName, blocks[j], plain);
    ordered.fetched(j, std::move(plain));
    return true;
  }};
  {
    const HelpedVersionEntry entry(board, helped);
    runRestoreWorkers(share, blocks.size(), [&](int thread) {
      while (!stopped(settings) && helped.fetchNext(thread)) {
      }
    });
  }
  return orderedResult(settings, slot, displayName, blocks, ordered, counters);
}

}  // namespace vorn
