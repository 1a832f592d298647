/*
 * Backs up files on a fixed set of workers, one file per worker at a time, and books the results
 * on the thread that dispatches. dispatchSmallFile picks an idle worker, harvests the file it
 * finished earlier and hands it the next one; drainSmallFiles harvests what the workers still
 * hold. The workers are given no access to the totals, so those need no lock. busy, largeBusy and
 * closing change under pool.lock, while holdsFile belongs to the dispatching side. Drain before
 * destroying the pool: the destructor waits for the threads but harvests nothing.
 */
#include "engine/runs/small_file_pool.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/config/stop_request.h"
#include "engine/foundation/log/logger.h"
#include "engine/runs/backup_progress.h"
#include "engine/runs/backup_report.h"
#include "engine/vaults/vault_slots.h"
#include "platform/errors.h"
#include "platform/result_codes.h"

namespace vorn {

namespace {

// 33,554,431, one below 32 MiB; as the test is "greater than", a save is due once exactly 32 MiB
// have gathered.
constexpr uint64_t kSaveEveryBytes = 0x1FFFFFF;
// A finishing worker wakes the waiter at once; this step bounds how long a stop request can go
// unseen when no worker finishes.
constexpr auto kPollStep = std::chrono::milliseconds(10);

// Runs on the worker's thread, or on the dispatching one when no thread could be started. An
// exception must not leave a thread function, since that ends the process, so it becomes an empty
// result, which processSmallFileResult treats as fatal.
void backUpOne(SmallFilePool& pool, BackupWorker& w) {
  logMessage(nullptr, -kLogDebug, "calling blockDifferentialBackupFile [%s] with thread_num: ?? (C) %d + %d",
             w.request.displayPath.c_str(), w.request.threadNumber, w.request.transferThreads);
  try {
    w.result = blockDifferentialBackupFile(pool.settings, pool.vaults, pool.table, w.request);
  } catch (...) {
    logMessage(nullptr, -kLogDebug, "TRAP blockDifferentialBackupFile [%s] with thread_num: ?? (C) %d + %d",
               w.request.displayPath.c_str(), w.request.threadNumber, w.request.transferThreads);
    w.result.reset();
  }
}

// A worker's thread lives as long as the pool: it takes one file at a time
// (busy set by the dispatch), and clears busy as its last step on the file.
void workerMain(SmallFilePool& pool, BackupWorker& w) {
  std::unique_lock guard(pool.lock);
  for (;;) {
    // The condition is checked before sleeping, so a notify sent before this thread got here is
    // not lost.
    w.work.wait(guard, [&] { return w.busy || pool.closing; });
    // busy goes before closing: a file already handed over is still backed up when the pool shuts
    // down.
    if (!w.busy) return;
    // The backup runs unlocked, otherwise the other workers and the dispatch would stand still for
    // its whole length.
    guard.unlock();
    backUpOne(pool, w);
    guard.lock();
    // Clearing busy under the lock is what makes w.result visible to the harvesting thread;
    // nothing may touch the result here afterwards.
    w.busy = false;
    if (w.request.transferThreads > 0) --pool.largeBusy;
    // idleWorker and awaitWorker wait on the same condition variable for different things, so a
    // single wake-up could reach the wrong one.
    pool.idle.notify_all();
  }
}

// Waits until the worker has finished its file.
void awaitWorker(SmallFilePool& pool, BackupWorker& w) {
  std::unique_lock guard(pool.lock);
  pool.idle.wait(guard, [&] { return !w.busy; });
}

// Takes the worker's finished file and harvests it, waiting for the file
// when the worker is still on it.
int harvestWorker(SmallFilePool& pool, BackupWorker& w, BackupTotals& totals, const HarvestScope& scope) {
  if (!w.holdsFile) return 0;
  awaitWorker(pool, w);
  // Cleared before the result is processed, so that a later drain cannot book the same file twice,
  // even after a -2.
  w.holdsFile = false;
  return processSmallFileResult(pool.settings, w.request, w.result, totals, scope);
}

// The first idle worker, waiting while all are busy (or, for a large file,
// while kLargeFilesAtOnce large files are on workers); null when a stop flag
// ended the wait.
BackupWorker* idleWorker(SmallFilePool& pool, bool large) {
  // The pointer is used after the lock is released. That holds as long as one thread dispatches,
  // because nothing else sets busy.
  std::unique_lock guard(pool.lock);
  for (;;) {
    if (!large || pool.largeBusy < kLargeFilesAtOnce)
      for (auto& w : pool.workers)
        if (!w->busy) return w.get();
    // Tested after the search, so a worker that is free right away is returned even when a stop
    // was already requested.
    if (stopRequested(pool.settings)) return nullptr;
    pool.idle.wait_for(guard, kPollStep);
  }
}

uint64_t percentOf(uint64_t done, uint64_t total) {
  if (total == 0) return 100;
  // The product is taken in 128 bits because done * 100 overflows 64 bits from about 184 PB on.
  // The cap covers bytes done running past the announced total.
  return std::min<uint64_t>(100, static_cast<uint64_t>(static_cast<unsigned __int128>(done) * 100 / total));
}

void reportDone(Settings& s, const DedupRequest& request, const BlockList& list, const BackupTotals& totals,
                const HarvestScope& scope) {
  BackupProgressRow row;
  row.stage = "transferring";
  row.filesTotal = totals.filesTotal;
  row.bytesTotal = totals.bytesTotal;
  // The file's own position in the run, not the number finished; files harvested out of order
  // report their positions out of order.
  row.filesDone = request.ordinal;
  row.bytesDone = totals.bytesDone;
  row.itemName = request.displayPath;
  row.itemSize = row.itemDone = list.sourceBytes;
  row.sourceBytes = list.sourceBytes;
  row.sessionStage = scope.stageText;
  row.transferred = totals.transferred;
  backupProgress(s, row);
  backupStagePercent(scope.stageText, static_cast<int>(percentOf(totals.bytesDone, totals.bytesTotal)));
}

}  // namespace

SmallFilePool::SmallFilePool(Settings& s, const VaultsInUse& v, RHashTable& t, int count)
    : settings(s), vaults(v), table(t) {
  for (int i = 0; i < count; ++i) {
    // Each worker lives on the heap because its thread keeps a reference to it, which must stay
    // valid however the vector grows. Threads are started later, with a worker's first file.
    workers.push_back(std::make_unique<BackupWorker>());
    workers.back()->index = i;
  }
}

SmallFilePool::~SmallFilePool() {
  {
    std::lock_guard guard(lock);
    // Set under the lock, so that a worker cannot miss it between testing its condition and going
    // to sleep.
    closing = true;
  }
  for (auto& w : workers) w->work.notify_one();
  // A worker that never got a file has no thread to join.
  for (auto& w : workers)
    if (w->thread.joinable()) w->thread.join();
}

// With 8 processors and no winsvc slot the count is 3 * 8 + 4 = 28; with 10 it is 34, cut to 32.
int backupThreadCount(const Settings& s, unsigned processors) {
  int count = 3 * static_cast<int>(std::max(1u, processors)) + 4;
  // Goes from the highest slot down and stops at the first winsvc slot in use, so the
  // highest-numbered one decides.
  for (int slot = kVaultSlots - 1; slot >= 1; --slot) {
    const size_t i = static_cast<size_t>(slot);
    if ((s.rindices & (1u << (slot - 1))) == 0 || (s.rflags[i] & 1) == 0 || s.rmethod[i] != VDB_WINSVC) continue;
    // An upload rate of 160 gives (2 + 10) / 2 = 6 threads.
    count = (2 + static_cast<int>(s.run.mbpsUp[i] / 16)) / 2;
    break;
  }
  count = std::clamp(count, 2, 32);
  // The INI value can only lower the count. It is applied after the clamp, so a setting of 1 gives
  // one thread although the clamp starts at 2.
  if (s.maxBackupThreads > 0 && s.maxBackupThreads < count) {
    logMessage(nullptr, -kLogDebug,
               "Overriding max_threads to use INI setting of [%d] threads rather than calculated max_threads of [%d].",
               s.maxBackupThreads, count);
    count = s.maxBackupThreads;
  }
  logMessage(nullptr, -kLogDebug, "THREADING       initializing backup max_threads[%d]", count);
  return count;
}

// Returns 0 once the file is taken, -2 when a harvest turned out fatal, or the cancel code when a
// stop ended the wait. An ordinary failure of the harvested file does not show here, only in
// totals.errors.
int dispatchSmallFile(SmallFilePool& pool, const DedupRequest& request, BackupTotals& totals,
                      const HarvestScope& scope) {
  const bool large = request.transferThreads > 0;
  BackupWorker* w = idleWorker(pool, large);
  if (w == nullptr) return platform::kResultCancelled;
  if (harvestWorker(pool, *w, totals, scope) == -2) {
    logMessage(nullptr, -kLogDebug, "[2] processSmallFileResult returned -2, returning early");
    return -2;
  }
  // The harvest above still reads the previous request and result, so both are replaced only after
  // it.
  w->request = request;
  w->request.threadNumber = w->index;
  if (!large) w->request.progress = false;
  w->result.reset();
  w->holdsFile = true;
  if (pool.settings.debug)
    logMessage(nullptr, -kLogDebug, "will spawn small file backup thread for thread_num[%d]", w->index);
  // The thread may start before busy is set below; it then sleeps until the file is handed over.
  if (!w->thread.joinable()) {
    try {
      w->thread = std::thread(workerMain, std::ref(pool), std::ref(*w));
    } catch (const std::system_error& e) {
      logMessage(nullptr, -kLogDebug,
                 "trap-2 small file backup; Microsoft System Error Code %ld. Will attempt to transfer on main thread.",
                 static_cast<long>(e.code().value()));
      logMessage(nullptr, -kLogDebug, "calling blockDifferentialBackupFile [%s] with thread_num: %d (A) %d %d",
                 request.displayPath.c_str(), w->index, w->index, 0);
      // Without a thread the file is done and harvested right here. busy and largeBusy stay
      // untouched, so the worker remains idle and its next file tries to start a thread again.
      backUpOne(pool, *w);
      if (harvestWorker(pool, *w, totals, scope) == -2) {
        logMessage(nullptr, -kLogDebug, "[3] processSmallFileResult returned -2, returning early");
        return -2;
      }
      return 0;
    }
  }
  {
    std::lock_guard guard(pool.lock);
    w->busy = true;
    if (large) ++pool.largeBusy;
  }
  w->work.notify_one();
  return 0;
}

// Goes on after a -2, so that the remaining workers are still awaited and their files booked.
int drainSmallFiles(SmallFilePool& pool, BackupTotals& totals, const HarvestScope& scope) {
  int result = 0;
  for (auto& w : pool.workers) {
    if (harvestWorker(pool, *w, totals, scope) != -2) continue;
    logMessage(nullptr, -kLogDebug, "[1] processSmallFileResult returned -2, nothing to do");
    result = -2;
  }
  return result;
}

// Returns 0 for a booked file, 1 for a failed or over-quota one and -2 when there is no result at
// all. The list is released here in the first two cases.
int processSmallFileResult(Settings& s, const DedupRequest& request, std::unique_ptr<BlockList>& list,
                           BackupTotals& totals, const HarvestScope& scope) {
  const char* path = request.displayPath.c_str();
  if (!list) {
    s.run.fatalFlag.store(1);
    logMessage(path, kLogError, "[1] Unable to backup file [%s] error[%lu]", path,
               static_cast<unsigned long>(platform::getLastError()));
    return -2;
  }
  bool failed = list->result != 0;
  if (failed) {
    logMessage(path, kLogError, "[2] Error backing up file [%s] error[%lu] ret[%lu]", path,
               static_cast<unsigned long>(platform::getLastError()), static_cast<unsigned long>(list->result));
  } else {
    queueBackupFileLine(s, kLogBackup,
                        BackupFileLine{request.displayPath, list->sourceBytes, list->newStoredBytes, list->storedBytes,
                                       list->elapsedSeconds, static_cast<int64_t>(request.ordinal),
                                       static_cast<int64_t>(totals.filesTotal), request.modifyDate},
                        false);
    // An allowance of 0 turns a finished backup into an error: it stays out of the done totals and
    // counts in totals.errors.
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
  if (scope.batch != nullptr) batchFileDone(*scope.batch);
  totals.bytesSinceSave += newBytes;
  // Besides the byte limit, a file with new bytes triggers a save when filesDone is 1, 1001, 2001
  // and so on, so the first stored file is saved early.
  if (totals.bytesSinceSave > kSaveEveryBytes || (newBytes > 0 && totals.filesDone % 1000 == 1)) {
    saveRunCatalogues(s);
    totals.bytesSinceSave = 0;
  }
  if (!failed) return 0;
  ++totals.errors;
  logMessage(path, -kLogDebug, "ERROR above on file [%s]", path);
  return 1;
}

void saveRunCatalogues(Settings& s) {
  // fs.db's lock keeps every worker from recording a version meanwhile: a
  // version in the saved fs.db had its block rows in the vault databases
  // before they were saved.
  auto recording = lockDB(s.fsDB);
  for (DBHandle& h : s.vaultDB)
    if (saveMemoryDB(h) != 0) return;  // fs.db keeps its last state, which these rows cover
  saveMemoryDB(s.fsDB);
}

}  // namespace vorn
