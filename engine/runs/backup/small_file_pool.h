// The workers of a backup run: every file (when INI threads is on and no
// winsvc vault is in use) is cut and stored by one of max_threads worker
// threads, which take the files from one queue, while the run's thread goes
// on down the list and harvests the finished files from another. The
// versions are recorded in the catalogues one after the other, as the
// workers hand them over, by two threads in a row: workers that recorded
// their own all queued for the catalogues' locks, each release waking the
// next in turn, while the recorders go through what waits without waiting
// themselves. The recorder writes a file's block rows (vault databases) and
// hands it to the version thread, which writes its version rows (fs.db)
// while the recorder goes on with the next; the version thread counts the
// files in the run's catalogue batch and makes its commits. A large file
// (over 4 MiB) stores its new blocks through transfer threads of its own; at
// most kLargeFilesAtOnce of them are on workers at a time, so that large
// files are cut side by side without their transfer threads crowding out
// the rest. The harvest (processSmallFileResult) finishes every file of the
// run, wherever it ran: its report line, the run's totals, a progress row,
// the periodic save of the catalogues held in memory, and the count of
// failures. It runs only on the run's thread.
//
// The pool owns its threads: its destructor waits for every one of them, so
// a pool declared after the table and the vault set it hands to its workers
// is gone before they are, on every path out of the run (a stop, a fatal
// error, an exception).
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/config/settings.h"
#include "engine/runs/backup/block_dedup.h"
#include "engine/runs/backup/catalogue_batch.h"

namespace vorn {

// A harvest found a file without its block list (the fatal flag is set):
// the run ends.
constexpr int kPoolNoBlockList = platform::code(platform::Result::NoBlockList);

constexpr uint64_t kSmallFileLimit = 0x400000;  // 4 MiB: a file of exactly this size is small
constexpr int kLargeFilesAtOnce = 4;

// The counters of one backup run.
struct BackupTotals {
  uint64_t filesTotal = 0, bytesTotal = 0, linksTotal = 0;
  uint64_t filesDispatched = 0, filesDone = 0, bytesDone = 0;
  uint64_t transferred = 0;  // stored bytes of the new blocks of the files done
  uint64_t stored = 0;       // stored bytes of all blocks of the files done
  uint64_t errors = 0, orphans = 0, linksDone = 0;
  // Files found changed when read (each warned of): skipped, as the path
  // named another file than the one scanned, or stored as they were read.
  uint64_t changed = 0;
  uint64_t bytesSinceSave = 0;
};

// What the harvest needs of the run besides the totals.
struct HarvestScope {
  const uint64_t* allowance = nullptr;  // the quota left; 0 when exhausted
  std::string stageText;
  CatalogueBatch* batch = nullptr;  // the run's, when it batches its commits
};

// A file handed to the pool, and what became of it.
struct PoolFile {
  DedupRequest request;
  std::unique_ptr<BlockList> result;
  bool record = false;   // the pool's recorder records the version, once it is cut
  bool counted = false;  // the recorder counted it in the run's catalogue batch
};

struct SmallFilePool {
  // batch: the run's open catalogue batch, or null.
  SmallFilePool(Settings& settings, const VaultsInUse& vaults, RHashTable& table, int workers,
                CatalogueBatch* batch);
  ~SmallFilePool();  // waits for every worker thread
  SmallFilePool(const SmallFilePool&) = delete;
  SmallFilePool& operator=(const SmallFilePool&) = delete;

  Settings& settings;
  const VaultsInUse& vaults;
  RHashTable& table;
  const int workerCount;
  CatalogueBatch* const batch;  // counted in by the thread that records the versions, which commits it
  // A worker's own wake-up: each idle worker waits on its own, so that the
  // wake of one never queues for a lock that the other idle workers take.
  struct WorkerWake {
    std::mutex lock;
    std::condition_variable woken;
    bool go = false;  // under its lock: taken off the idle list, to look for a file
  };
  std::vector<std::unique_ptr<WorkerWake>> wakes;  // one per worker number, made with the pool
  std::mutex lock;
  std::vector<int> idle;             // under the lock: the workers waiting for a file, by number
  std::condition_variable cut;       // a file waits for its version to be recorded, or the workers ended
  std::condition_variable finished;  // a file was finished
  std::deque<PoolFile> queued;       // under the lock: handed out, not yet taken by a worker
  std::condition_variable blocksRecorded;  // a file waits for its version rows, or the recorder ended
  std::deque<PoolFile> toRecord;     // under the lock: cut, its version not yet recorded
  std::deque<PoolFile> toVersion;    // under the lock: its block rows recorded, its version rows not yet
  std::deque<PoolFile> done;         // under the lock: finished, not yet harvested
  int inFlight = 0;                  // under the lock: handed out and not yet harvested
  int cutting = 0;                   // under the lock: handed out and not yet cut
  int largeBusy = 0;                 // under the lock: large files handed out and not yet cut
  bool harvestWaiting = false;       // under the lock: the run's thread waits for a finished file or room
  bool recorderWaiting = false;      // under the lock: the recorder waits for a cut file
  bool versionerWaiting = false;     // under the lock: the version thread waits for a file
  bool closing = false;              // under the lock: every worker thread ends
  bool workersEnded = false;         // under the lock: the recorder ends once it has recorded all
  std::vector<std::thread> threads;  // started as files come, up to workerCount
  bool recorderEnded = false;        // under the lock: the version thread ends once it has recorded all
  bool twoStages = false;            // set before the recorder starts: the version thread runs
  std::thread recorder;              // none when it could not be started
  std::thread versioner;             // records the version rows after the recorder
};

// max_threads: with a winsvc vault in use, (2 + its upload MB/s / 16) / 2;
// otherwise 3 x the processors + 4; held within 2 to 32, then lowered to INI
// maxBackupThreads when that is set and smaller (logged).
int backupThreadCount(const Settings& settings, unsigned processors);

// Queues the file for the workers, then harvests a few of the files they
// have finished meanwhile (the rest at the next call, or while it waits for
// room). It waits while twice as many files as there are workers are
// handed out and not yet cut (or 256 times as many not yet harvested, when
// the recorders fall behind, as they do during a commit), and a file with
// transfer threads (request.transferThreads > 0, a large file) while
// kLargeFilesAtOnce large files are not yet cut. 0; kPoolNoBlockList when a
// harvest found a file without its block list (the run ends); platform::Result::Cancelled when the cancel or
// fatal flag ended the wait (the file is not done). When no worker thread
// can be started the file is done on the calling thread, at once.
[[nodiscard]] int dispatchSmallFile(SmallFilePool& pool, const DedupRequest& request, BackupTotals& totals,
                      const HarvestScope& scope);
// A file cut before the pool began (its blocks stored, their rows queued in
// the run's batch): its version goes straight to the recorder, and it is
// harvested as the workers' files are. 0, or kPoolNoBlockList as for dispatchSmallFile.
[[nodiscard]] int handOverCut(SmallFilePool& pool, const DedupRequest& request, std::unique_ptr<BlockList> list,
                BackupTotals& totals, const HarvestScope& scope);
// Lowers the calling thread's priority below the run's thread and the
// recorders, as every worker's is (the threads it starts inherit it).
void lowerThreadPriority();
// Whether a large file would go to a worker now, without waiting for one of
// the kLargeFilesAtOnce on workers to end.
bool largeSlotFree(SmallFilePool& pool);
// Waits until every file handed out is finished and harvests them. 0, or
// kPoolNoBlockList when some harvest returned it (the rest are harvested all the same).
[[nodiscard]] int drainSmallFiles(SmallFilePool& pool, BackupTotals& totals, const HarvestScope& scope);

// Finishes one file. 0 done; 1 failed (counted in totals.errors), over the
// quota, or skipped as changed since the scan (counted in totals.changed,
// its version left pending for the next run); kPoolNoBlockList (the fatal
// flag is set).
[[nodiscard]] int processSmallFileResult(Settings& settings, const DedupRequest& request,
                                         std::unique_ptr<BlockList>& list, BackupTotals& totals,
                                         const HarvestScope& scope);

// Saves the catalogues held in memory, the vault databases before fs.db: a
// file is recorded done in fs.db only once the blocks it names are on disk
// in the vault databases, whenever the process ends. fs.db is not saved when
// a vault database could not be.
void saveRunCatalogues(SettingsCatalogues& catalogues);

}  // namespace vorn
