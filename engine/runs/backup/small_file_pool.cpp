#include "engine/runs/backup/small_file_pool.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <system_error>
#include <utility>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/config/stop_request.h"
#include "engine/foundation/log/caught_exception.h"
#include "engine/foundation/log/logger.h"
#include "engine/runs/backup/backup_progress.h"
#include "engine/runs/backup/block_catalogue.h"
#include "engine/runs/backup/backup_report.h"
#include "engine/vaults/core/vault_backend.h"
#include "engine/vaults/slots/vault_slots.h"
#include "platform/errors.h"
#include "platform/result_codes.h"

namespace vorn {

namespace {

constexpr uint64_t kSaveEveryBytes = 0x1FFFFFF;
constexpr auto kPollStep = std::chrono::milliseconds(10);
constexpr int kWorkerNice = 5;
// Files cut but not yet harvested, per worker, before the run's thread waits
// for the harvest: enough for the files cut while the version thread
// commits (most of it the flush before the locks, a tenth of a second and
// more), so that the workers go on cutting meanwhile.
constexpr int kRecordedAhead = 256;
// Files a recording stage takes at once, and the run's thread harvests
// between two files it hands out.
constexpr size_t kStagePiece = 256;
constexpr size_t kHarvestPiece = 32;

void backUpOne(SmallFilePool& pool, PoolFile& f) {
  logMessage(nullptr, -kLogDebug, "calling blockDifferentialBackupFile [%s] with thread_num: ?? (C) %d + %d",
             f.request.displayPath.c_str(), f.request.threadNumber, f.request.transferThreads);
  try {
    f.result = blockDifferentialBackupFile(pool.settings, pool.vaults, pool.table, f.request);
  } catch (...) {
    logMessage(nullptr, -kLogDebug, "TRAP blockDifferentialBackupFile [%s] with thread_num: ?? (C) %d + %d",
               f.request.displayPath.c_str(), f.request.threadNumber, f.request.transferThreads);
    logCaughtException("blockDifferentialBackupFile");
    f.result.reset();
  }
}

// Puts a cut file on the recorder's queue (guard held, the recorder
// running); the thread to wake, as for handOn.
std::condition_variable* toRecorder(SmallFilePool& pool, PoolFile& f) {
  pool.toRecord.push_back(std::move(f));
  if (pool.harvestWaiting) {
    pool.harvestWaiting = false;
    pool.finished.notify_one();
  }
  return std::exchange(pool.recorderWaiting, false) ? &pool.cut : nullptr;
}

// Hands a finished file on (guard held): to the recorder when its version
// is still to be recorded, to the harvest otherwise. The thread to wake, if
// it waits, is returned, to be woken once the lock is released: a wake of a
// thread that waits takes a lock of its own, which every worker would queue
// for if each woke the recorder for every file it cut.
std::condition_variable* handOn(SmallFilePool& pool, PoolFile& f, bool record) {
  --pool.cutting;
  if (f.request.transferThreads > 0) --pool.largeBusy;
  if (record && pool.recorder.joinable()) return toRecorder(pool, f);
  pool.done.push_back(std::move(f));
  return std::exchange(pool.harvestWaiting, false) ? &pool.finished : nullptr;
}

// An idle worker's number, taken off the idle list (the pool's lock held),
// or -1 when none is idle.
int takeIdle(SmallFilePool& pool) {
  if (pool.idle.empty()) return -1;
  const int worker = pool.idle.back();
  pool.idle.pop_back();
  return worker;
}

// Wakes the worker taken off the idle list (the pool's lock not held).
void wakeWorker(SmallFilePool& pool, int worker) {
  SmallFilePool::WorkerWake& w = *pool.wakes[static_cast<size_t>(worker)];
  {
    std::lock_guard guard(w.lock);
    w.go = true;
  }
  w.woken.notify_one();
}

// Waits (guard held) until a file is queued or the pool closes: on the idle
// list, until another thread takes the worker off it and wakes it.
void waitForFile(SmallFilePool& pool, int index, std::unique_lock<std::mutex>& guard) {
  SmallFilePool::WorkerWake& w = *pool.wakes[static_cast<size_t>(index)];
  while (pool.queued.empty() && !pool.closing) {
    pool.idle.push_back(index);
    guard.unlock();
    {
      std::unique_lock mine(w.lock);
      w.woken.wait(mine, [&] { return w.go; });
      w.go = false;
    }
    guard.lock();
  }
}

// A worker thread lives as long as the pool: it takes the queued files one
// at a time and puts each, finished, on the next stage's queue, and takes
// its next file in the same hold of the pool's lock.
void workerMain(SmallFilePool& pool, int index) {
  pthread_setname_np(pthread_self(), "vorn-worker");
  lowerThreadPriority();
  std::unique_lock guard(pool.lock);
  for (;;) {
    waitForFile(pool, index, guard);
    if (pool.queued.empty()) return;
    PoolFile f = std::move(pool.queued.front());
    pool.queued.pop_front();
    std::condition_variable* owed = nullptr;  // the stage that took the last file, woken unlocked
    for (;;) {
      // The run's thread wakes one worker when the queue fills from empty;
      // each woken worker wakes the next while files are left. Waking a
      // worker costs the waker tens of microseconds, which the run's
      // thread, handing out one file after the other, cannot spare for
      // every file.
      const int next = pool.queued.empty() ? -1 : takeIdle(pool);
      guard.unlock();
      if (owed != nullptr) owed->notify_one();
      if (next >= 0) wakeWorker(pool, next);
      f.request.threadNumber = index;
      backUpOne(pool, f);
      const bool record = f.record && f.result && f.result->result == 0;
      if (record && !pool.recorder.joinable())
        f.result->result = recordFileVersion(pool.settings, pool.vaults, *f.result, f.request);
      guard.lock();
      owed = handOn(pool, f, record);
      if (pool.queued.empty() || pool.closing) break;
      f = std::move(pool.queued.front());
      pool.queued.pop_front();
    }
    if (owed != nullptr) owed->notify_one();
  }
}

// The thread that records the versions counts them in the batch and commits
// it when due: the run's thread goes on handing out files meanwhile, and the
// workers cutting them, where a commit on the harvest left both waiting.
void countRecorded(SmallFilePool& pool, PoolFile& f) {
  if (pool.batch == nullptr) return;
  (void)batchFileDone(*pool.batch);  // a failed commit is logged and stops the run there
  f.counted = true;
}

// The first `limit` files of `from` (all when it holds no more), taken off
// it in their order.
std::deque<PoolFile> takeFront(std::deque<PoolFile>& from, size_t limit) {
  std::deque<PoolFile> taken;
  if (from.size() <= limit) {
    taken.swap(from);
    return taken;
  }
  const auto end = from.begin() + static_cast<std::ptrdiff_t>(limit);
  std::move(from.begin(), end, std::back_inserter(taken));
  from.erase(from.begin(), end);
  return taken;
}

// Waits (guard held) for files on `waiting` or for `ended`, and takes up to
// kStagePiece of them, so that the next stage has the first of them while
// this one records the rest; none once `ended` is set and nothing waits.
std::deque<PoolFile> takeWaiting(std::unique_lock<std::mutex>& guard, std::condition_variable& ready,
                                 std::deque<PoolFile>& waiting, const bool& ended, bool& waits) {
  while (waiting.empty() && !ended) {
    waits = true;
    ready.wait(guard);
  }
  waits = false;
  return takeFront(waiting, kStagePiece);
}

// Records the cut files in the order they came: their block rows, then
// (with the version thread) hands them on to it, or records their versions
// too and hands them to the harvest together.
void recorderMain(SmallFilePool& pool) {
  pthread_setname_np(pthread_self(), "vorn-recorder");
  std::unique_lock guard(pool.lock);
  for (;;) {
    std::deque<PoolFile> taken =
        takeWaiting(guard, pool.cut, pool.toRecord, pool.workersEnded, pool.recorderWaiting);
    if (taken.empty()) return;
    guard.unlock();
    for (PoolFile& f : taken) {
      if (pool.twoStages) {
        f.result->result = recordFileBlocks(pool.settings, pool.vaults, *f.result);
        continue;
      }
      f.result->result = recordFileVersion(pool.settings, pool.vaults, *f.result, f.request);
      countRecorded(pool, f);
    }
    guard.lock();
    std::deque<PoolFile>& next = pool.twoStages ? pool.toVersion : pool.done;
    for (PoolFile& f : taken) next.push_back(std::move(f));
    if (pool.twoStages)
      pool.blocksRecorded.notify_one();
    else
      pool.finished.notify_one();
  }
}

// Records the versions (Sums and Files rows in fs.db) of the files whose
// block rows the recorder wrote, in the same order, while the recorder goes
// on with the next: one thread for both halves could not keep up with the
// workers on a run of small files.
void versionerMain(SmallFilePool& pool) {
  pthread_setname_np(pthread_self(), "vorn-versions");
  std::unique_lock guard(pool.lock);
  for (;;) {
    std::deque<PoolFile> taken =
        takeWaiting(guard, pool.blocksRecorded, pool.toVersion, pool.recorderEnded, pool.versionerWaiting);
    if (taken.empty()) return;
    guard.unlock();
    for (PoolFile& f : taken) {
      if (f.result->result == 0) f.result->result = recordFileVersionRows(pool.settings, *f.result, f.request);
      countRecorded(pool, f);
    }
    guard.lock();
    for (PoolFile& f : taken) pool.done.push_back(std::move(f));
    pool.finished.notify_one();
  }
}

// Harvests up to `limit` finished files, waiting for one first when `wait`
// is set and none is. 0, or kPoolNoBlockList when some harvest returned it.
int harvestFinished(SmallFilePool& pool, BackupTotals& totals, const HarvestScope& scope, bool wait,
                    size_t limit = SIZE_MAX) {
  std::deque<PoolFile> finished;
  {
    std::unique_lock guard(pool.lock);
    if (wait && pool.done.empty()) {
      pool.harvestWaiting = true;
      pool.finished.wait_for(guard, kPollStep);
      pool.harvestWaiting = false;
    }
    finished = takeFront(pool.done, limit);
  }
  if (finished.empty()) return 0;
  int result = 0;
  HarvestScope uncounted = scope;
  uncounted.batch = nullptr;
  for (PoolFile& f : finished) {
    const HarvestScope& fileScope = f.counted ? uncounted : scope;
    if (processSmallFileResult(pool.settings, f.request, f.result, totals, fileScope) == kPoolNoBlockList)
      result = kPoolNoBlockList;
  }
  std::lock_guard guard(pool.lock);
  pool.inFlight -= static_cast<int>(finished.size());
  return result;
}

// Queues the file when the pool takes another now (the file is then moved
// from). Whether it was queued.
bool queueIfRoom(SmallFilePool& pool, PoolFile& f, bool large) {
  int wake = -1;
  {
    std::lock_guard guard(pool.lock);
    if (pool.cutting >= 2 * pool.workerCount || pool.inFlight >= kRecordedAhead * pool.workerCount ||
        (large && pool.largeBusy >= kLargeFilesAtOnce))
      return false;
    if (pool.queued.empty()) wake = takeIdle(pool);
    pool.queued.push_back(std::move(f));
    ++pool.inFlight;
    ++pool.cutting;
    if (large) ++pool.largeBusy;
  }
  if (wake >= 0) wakeWorker(pool, wake);
  return true;
}

// A worker thread more, while there are fewer than workerCount and every
// waiting one already has a queued file to take. False when none could be
// started and there is none.
bool enoughWorkers(SmallFilePool& pool) {
  {
    std::lock_guard guard(pool.lock);
    if (pool.idle.size() > pool.queued.size() ||
        static_cast<int>(pool.threads.size()) >= pool.workerCount)
      return true;
  }
  if (pool.settings.config.debug)
    logMessage(nullptr, -kLogDebug, "will spawn small file backup thread for thread_num[%zu]", pool.threads.size());
  try {
    const int index = static_cast<int>(pool.threads.size());
    pool.threads.emplace_back(workerMain, std::ref(pool), index);
    return true;
  } catch (const std::system_error& e) {
    logMessage(nullptr, -kLogDebug,
               "trap-2 small file backup; Microsoft System Error Code %ld. Will attempt to transfer on main thread.",
               static_cast<long>(e.code().value()));
    return !pool.threads.empty();
  }
}

uint64_t percentOf(uint64_t done, uint64_t total) {
  if (total == 0) return 100;
  return std::min<uint64_t>(100, static_cast<uint64_t>(static_cast<unsigned __int128>(done) * 100 / total));
}

void reportDone(Settings& s, const DedupRequest& request, const BlockList& list, const BackupTotals& totals,
                const HarvestScope& scope) {
  BackupProgressRow row;
  row.stage = "transferring";
  row.filesTotal = totals.filesTotal;
  row.bytesTotal = totals.bytesTotal;
  row.filesDone = request.ordinal;
  row.bytesDone = totals.bytesDone;
  row.itemName = request.displayPath;
  row.itemSize = row.itemDone = list.sourceBytes;
  row.sourceBytes = list.sourceBytes;
  row.sessionStage = scope.stageText;
  row.transferred = totals.transferred;
  backupProgress(s, row);
  backupStagePercent(s, scope.stageText, static_cast<int>(percentOf(totals.bytesDone, totals.bytesTotal)));
}

}  // namespace

// The workers (and the transfer threads they start, which inherit it) run
// at a lower priority than the run's thread and the recorder: with every
// processor busy cutting, those two would otherwise wait their turn behind
// dozens of workers, and the workers then wait for them.
void lowerThreadPriority() {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  if (errno == 0) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), std::min(19, nice + kWorkerNice));
}

SmallFilePool::SmallFilePool(Settings& s, const VaultsInUse& v, RHashTable& t, int count, CatalogueBatch* b)
    : settings(s), vaults(v), table(t), workerCount(std::max(1, count)), batch(b) {
  for (int i = 0; i < workerCount; ++i) wakes.push_back(std::make_unique<WorkerWake>());
  try {
    versioner = std::thread(versionerMain, std::ref(*this));
    twoStages = true;
  } catch (const std::system_error&) {
    // The recorder then records the versions as well.
  }
  try {
    recorder = std::thread(recorderMain, std::ref(*this));
  } catch (const std::system_error&) {
    // Each worker then records the versions it cut.
  }
}

SmallFilePool::~SmallFilePool() {
  std::vector<int> waiting;
  {
    std::lock_guard guard(lock);
    closing = true;
    queued.clear();  // files not yet taken are not done
    waiting.swap(idle);
  }
  for (int worker : waiting) wakeWorker(*this, worker);
  for (std::thread& t : threads)
    if (t.joinable()) t.join();
  {
    std::lock_guard guard(lock);
    workersEnded = true;
  }
  cut.notify_one();
  if (recorder.joinable()) recorder.join();
  {
    std::lock_guard guard(lock);
    recorderEnded = true;
  }
  blocksRecorded.notify_one();
  if (versioner.joinable()) versioner.join();
}

int backupThreadCount(const Settings& s, unsigned processors) {
  int count = 3 * static_cast<int>(std::max(1u, processors)) + 4;
  for (int slot = kVaultSlots - 1; slot >= 1; --slot) {
    const size_t i = static_cast<size_t>(slot);
    if ((s.config.rindices & (1u << (slot - 1))) == 0 || (s.config.rflags[i] & 1) == 0 ||
        !vault_backend_for(s.config, slot).capabilities.threadsByUploadRate)
      continue;
    count = (2 + static_cast<int>(s.run.mbpsUp[i] / 16)) / 2;
    break;
  }
  count = std::clamp(count, 2, 32);
  if (s.config.maxBackupThreads > 0 && s.config.maxBackupThreads < count) {
    logMessage(nullptr, -kLogDebug,
               "Overriding max_threads to use INI setting of [%d] threads rather than calculated max_threads of [%d].",
               s.config.maxBackupThreads, count);
    count = s.config.maxBackupThreads;
  }
  logMessage(nullptr, -kLogDebug, "THREADING       initializing backup max_threads[%d]", count);
  return count;
}

int dispatchSmallFile(SmallFilePool& pool, const DedupRequest& request, BackupTotals& totals,
                      const HarvestScope& scope) {
  // Whether a harvest found a file without its block list (the run ends).
  const auto harvestLost = [&](bool wait, size_t limit) {
    if (harvestFinished(pool, totals, scope, wait, limit) != kPoolNoBlockList) return false;
    logMessage(nullptr, -kLogDebug, "[2] processSmallFileResult returned -2, returning early");
    return true;
  };
  const bool large = request.transferThreads > 0;
  PoolFile f{request, nullptr};
  if (!large) f.request.progress = false;
  if (!enoughWorkers(pool)) {
    if (harvestLost(false, SIZE_MAX)) return kPoolNoBlockList;
    logMessage(nullptr, -kLogDebug, "calling blockDifferentialBackupFile [%s] with thread_num: %d (A) %d %d",
               request.displayPath.c_str(), 0, 0, 0);
    backUpOne(pool, f);
    if (processSmallFileResult(pool.settings, f.request, f.result, totals, scope) == kPoolNoBlockList) {
      logMessage(nullptr, -kLogDebug, "[3] processSmallFileResult returned -2, returning early");
      return kPoolNoBlockList;
    }
    return 0;
  }
  f.record = f.request.catalogue;
  f.request.catalogue = false;
  // The workers are fed first; the finished files are harvested a few at a
  // time between two files handed out, or while the pool has no room: the
  // harvest of all that finished during a commit would leave every worker
  // idle.
  while (!queueIfRoom(pool, f, large)) {
    if (stopRequested(pool.settings)) return platform::code(platform::Result::Cancelled);
    if (harvestLost(true, kStagePiece)) return kPoolNoBlockList;
  }
  return harvestLost(false, kHarvestPiece) ? kPoolNoBlockList : 0;
}

int handOverCut(SmallFilePool& pool, const DedupRequest& request, std::unique_ptr<BlockList> list,
                BackupTotals& totals, const HarvestScope& scope) {
  PoolFile f{request, std::move(list)};
  f.request.catalogue = false;
  if (!pool.recorder.joinable()) {
    f.result->result = recordFileVersion(pool.settings, pool.vaults, *f.result, f.request);
    const int rc = processSmallFileResult(pool.settings, f.request, f.result, totals, scope);
    return rc == kPoolNoBlockList ? kPoolNoBlockList : 0;
  }
  std::condition_variable* wake = nullptr;
  {
    std::lock_guard guard(pool.lock);
    ++pool.inFlight;
    wake = toRecorder(pool, f);
  }
  if (wake != nullptr) wake->notify_one();
  return harvestFinished(pool, totals, scope, false, kHarvestPiece) == kPoolNoBlockList ? kPoolNoBlockList : 0;
}

bool largeSlotFree(SmallFilePool& pool) {
  std::lock_guard guard(pool.lock);
  return pool.largeBusy < kLargeFilesAtOnce;
}

namespace {
// Files no worker has taken yet when the run stops are not done: they leave
// the queue as if they had never been handed out.
void dropQueued(SmallFilePool& pool) {
  std::lock_guard guard(pool.lock);
  for (const PoolFile& f : pool.queued)
    if (f.request.transferThreads > 0) --pool.largeBusy;
  pool.inFlight -= static_cast<int>(pool.queued.size());
  pool.cutting -= static_cast<int>(pool.queued.size());
  pool.queued.clear();
}
}  // namespace

int drainSmallFiles(SmallFilePool& pool, BackupTotals& totals, const HarvestScope& scope) {
  int result = 0;
  for (;;) {
    if (stopRequested(pool.settings)) dropQueued(pool);
    {
      std::lock_guard guard(pool.lock);
      if (pool.inFlight == 0) break;
    }
    if (harvestFinished(pool, totals, scope, true) == kPoolNoBlockList) {
      logMessage(nullptr, -kLogDebug, "[1] processSmallFileResult returned -2, nothing to do");
      result = kPoolNoBlockList;
    }
  }
  return result;
}

int processSmallFileResult(Settings& s, const DedupRequest& request, std::unique_ptr<BlockList>& list,
                           BackupTotals& totals, const HarvestScope& scope) {
  const char* path = request.displayPath.c_str();
  if (!list) {
    s.run.fatalFlag.store(1);
    logMessage(path, kLogError, "[1] Unable to backup file [%s] error[%lu]", path,
               static_cast<unsigned long>(platform::getLastError()));
    return kPoolNoBlockList;
  }
  if (list->result == kDedupFileChanged) {
    logMessage(path, kLogWarning,
               "Skipping backup of file [%s] since it was replaced by %s after it was scanned; the next backup takes "
               "it as it is then",
               path, list->replacedBy != nullptr ? list->replacedBy : "another file");
    ++totals.changed;
    list.reset();
    if (scope.batch != nullptr) (void)batchFileDone(*scope.batch);  // as in countRecorded
    return 1;
  }
  if (list->result == 0 && list->changedWhileRead) {
    logMessage(path, kLogWarning,
               "File [%s] changed while it was read, %d times over; the version stored is the %llu bytes read last, "
               "which may mix its states: the next backup takes the file again",
               path, kDedupReadAttempts, static_cast<unsigned long long>(list->sourceBytes));
    ++totals.changed;
  }
  bool failed = list->result != 0;
  if (failed) {
    logMessage(path, kLogError, "[2] Error backing up file [%s] error[%lu] ret[%lu]", path,
               static_cast<unsigned long>(platform::getLastError()), static_cast<unsigned long>(list->result));
  } else {
    // A log that cannot be written holds no run up.
    (void)queueBackupFileLine(s, kLogBackup,
                        BackupFileLine{request.displayPath, list->sourceBytes, list->newStoredBytes, list->storedBytes,
                                       list->elapsedSeconds, static_cast<int64_t>(request.ordinal),
                                       static_cast<int64_t>(totals.filesTotal), list->modifyDate},
                        false);
    if (*scope.allowance != 0) {
      ++totals.filesDone;
      totals.transferred += list->newStoredBytes;
      totals.bytesDone += list->sourceBytes;
      totals.stored += list->storedBytes;
      reportDone(s, request, *list, totals, scope);
    } else {
      logMessage(nullptr, -kLogDebug, "OVER quota sumID:%lld fileID:%lld", 0LL,
                 static_cast<long long>(request.fileID));
      failed = true;
    }
  }
  const uint64_t newBytes = list->newStoredBytes;
  list.reset();
  if (scope.batch != nullptr) (void)batchFileDone(*scope.batch);  // as in countRecorded
  totals.bytesSinceSave += newBytes;
  if (totals.bytesSinceSave > kSaveEveryBytes || (newBytes > 0 && totals.filesDone % 1000 == 1)) {
    saveRunCatalogues(s.catalogues);
    totals.bytesSinceSave = 0;
  }
  if (!failed) return 0;
  ++totals.errors;
  logMessage(path, -kLogDebug, "ERROR above on file [%s]", path);
  return 1;
}

void saveRunCatalogues(SettingsCatalogues& catalogues) {
  // fs.db's lock keeps every worker from recording a version meanwhile: a
  // version in the saved fs.db had its block rows in the vault databases
  // before they were saved.
  auto recording = lockDB(catalogues.fsDB);
  for (DBHandle& h : catalogues.vaultDB)
    if (saveMemoryDB(h) != 0) return;  // fs.db keeps its last state, which these rows cover
  (void)saveMemoryDB(catalogues.fsDB);  // a failure is an Error there
}

}  // namespace vorn
