#include "engine/selection/scan/scan_driver.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <sqlite3.h>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/fs_db.h"
#include "engine/foundation/catalogue/fs_db_merge.h"
#include "engine/foundation/catalogue/fs_db_scan_rows.h"
#include "engine/foundation/config/settings.h"
#include "engine/foundation/config/stop_request.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/log/step_times.h"
#include "engine/foundation/system/host_facts.h"
#include "engine/foundation/time/file_time.h"
#include "engine/selection/model/filters.h"
#include "engine/selection/model/selection_list.h"
#include "engine/selection/scan/path_resolve.h"
#include "engine/selection/scan/scan_filter_catalogue.h"
#include "engine/selection/scan/scan_walk.h"
#include "engine/selection/sources/sql_expansion.h"
#include "platform/errors.h"
#include "platform/host/host.h"

namespace vorn {

namespace {

constexpr int kMaxScanThreads = 16;
// A refused thread start (EAGAIN) is tried again this often before the
// selection is walked on the calling thread.
constexpr int kSpawnRetries = 100;

// One scan thread's work and its own counters, added to the run's totals
// once the thread has ended.
struct ScanSlot {
  std::string path;
  int recursive = 0;
  char op = '+';
  int64_t vssID = 0;
  ScanCounters counters;
  bool started = false;
  bool done = false;  // guarded by ScanRun::lock
  std::thread thread;
};

// One doSelections: the walks' shared state, the slots and the totals.
struct ScanRun {
  Settings& s;
  ScanShared shared;
  bool threads = false;
  std::vector<std::unique_ptr<ScanSlot>> slots;
  std::mutex lock;
  std::condition_variable ended;
  ScanCounters totals;
  uint64_t selectionNumber = 1, selectionsToday = 0;
  bool merged = false;  // the merge ran: the queue is this scan's

  explicit ScanRun(Settings& settings) : s(settings) {}
  ScanRun(const ScanRun&) = delete;
  ScanRun& operator=(const ScanRun&) = delete;
  // Every scan thread is joined before the records it uses go (the walks
  // poll the stop flags, so this ends).
  ~ScanRun() {
    for (auto& slot : slots)
      if (slot->thread.joinable()) slot->thread.join();
  }
};

const ScanStatusSink& sink(const Settings& s) { return s.run.sinks.scan; }

void stage(Settings& s, const std::string& text) {
  if (sink(s).sessionStage) sink(s).sessionStage(s, text, 0);
}

void saveStatus(Settings& s) {
  if (sink(s).saveStatus) sink(s).saveStatus(s);
}

void scanRow(ScanRun& r, uint64_t number, int type, const std::string& name) {
  if (sink(r.s).scan) sink(r.s).scan(r.s, number, r.selectionsToday, type, name);
}

void selectionRow(ScanRun& r, const Selection& sel, const std::string& text) {
  if (sink(r.s).selection) sink(r.s).selection(r.s, r.selectionNumber, sel.type, sel.origin, text, sel.recursive);
  ++r.selectionNumber;
}

std::thread startThread(const Settings& s, std::function<void()> work) {
  const auto& starter = s.run.selection.scanThreadStarter;
  return starter ? starter(std::move(work)) : std::thread(std::move(work));
}

void scanThreadWorker(ScanRun& r, ScanSlot& slot) {
  scanSelection(r.s, r.shared, kEveryday, slot.path, slot.recursive, slot.op, slot.vssID, slot.counters);
  std::lock_guard<std::mutex> g(r.lock);
  slot.done = true;
  r.ended.notify_all();
}

void warnNoThread(ScanSlot& slot, int err) {
  const long code = static_cast<long>(platform::setLastErrorFromErrno(err));
  const char* path = slot.path.c_str();
  if (err == ENOMEM) {
    uint64_t availPhys = 0, totalPhys = 0, availVirtual = 0, totalVirtual = 0;
    getMemoryStatusMB(availPhys, totalPhys, availVirtual, totalVirtual);
    logMessage(nullptr, kLogWarning,
               "Unable to launch scan thread (ENOMEM); Microsoft System Error Code %ld for selection %c [%s]; RAM: "
               "%dMB of %dMB available; VM: %dMB of %dMB available",
               code, slot.op, path, static_cast<int>(availPhys), static_cast<int>(totalPhys),
               static_cast<int>(availVirtual), static_cast<int>(totalVirtual));
  } else if (err == EACCES || err == EINVAL) {
    logMessage(nullptr, kLogWarning, "Unable to launch scan thread (%s); Microsoft System Error Code %ld for selection %c [%s]",
               err == EACCES ? "EACCES" : "EINVAL", code, slot.op, path);
  } else {
    logMessage(nullptr, kLogWarning,
               "Unable to launch scan thread (%ld); Microsoft System Error Code %ld for selection %c [%s]",
               static_cast<long>(err), code, slot.op, path);
  }
}

// Starts the slot's thread: true when it runs. A refusal for lack of
// resources is tried again while no stop is asked for.
bool spawnScanThread(ScanRun& r, ScanSlot& slot) {
  slot.started = true;
  for (int attempt = 1;; ++attempt) {
    try {
      slot.thread = startThread(r.s, [&r, &slot] { scanThreadWorker(r, slot); });
      return true;
    } catch (const std::system_error& e) {
      const int err = e.code().value();
      if (err == EAGAIN && attempt < kSpawnRetries && !stopRequested(r.s)) {
        if (r.s.config.debug != 0)
          logMessage(nullptr, -kLogDebug, "retry SPAWN scanThreadWorker; Microsoft System Error Code %ld.",
                     static_cast<long>(platform::setLastErrorFromErrno(err)));
        std::this_thread::yield();
        continue;
      }
      warnNoThread(slot, err);
      slot.started = false;
      return false;
    }
  }
}

void collect(ScanRun& r, ScanSlot& slot) {
  if (slot.thread.joinable()) slot.thread.join();
  r.totals.files += slot.counters.files;
  r.totals.errors += slot.counters.errors;
  std::lock_guard<std::mutex> g(r.lock);
  slot.counters = {};
  slot.started = slot.done = false;
}

// A slot without a running thread; waits in 10-ms steps for one to end.
// Null when a stop was asked for meanwhile.
ScanSlot* freeSlot(ScanRun& r) {
  std::unique_lock<std::mutex> lock(r.lock);
  for (;;) {
    for (auto& slot : r.slots) {
      if (!slot->started) return slot.get();
      if (!slot->done) continue;
      lock.unlock();
      collect(r, *slot);
      return slot.get();
    }
    if (stopRequested(r.s)) return nullptr;
    r.ended.wait_for(lock, std::chrono::milliseconds(10));
  }
}

void waitForAll(ScanRun& r) {
  for (auto& slot : r.slots)
    if (slot->started) collect(r, *slot);
}

// Walks one resolved selection: on a scan thread when threads are in use and
// one starts, else on this thread.
void handOut(ScanRun& r, const std::string& path, int recursive, char op, int64_t vssID) {
  if (r.threads) {
    ScanSlot* slot = freeSlot(r);
    if (slot == nullptr) return;
    slot->path = path;
    slot->recursive = recursive;
    slot->op = op;
    slot->vssID = vssID;
    if (spawnScanThread(r, *slot)) return;
  }
  scanSelection(r.s, r.shared, kEveryday, path, recursive, op, vssID, r.totals);
}

// Resolves and hands out one selection of the phase's type. The resolution
// reports (and counts) its own failure.
void scanOneSelection(ScanRun& r, const Selection& sel, char op) {
  logMessage(nullptr, kLogDebug, "*** Selection [%s]", sel.path.c_str());
  std::string resolved;
  bool imaging = false;
  const int rc = resolveSelectionPath(r.s.config, r.s.run, resolved, sel.path, op == '+', imaging);
  if (rc != kResolveOk && rc != kResolveImaging) {
    if (op == '+') r.s.run.scanIncomplete = true;
    return;
  }
  selectionRow(r, sel, resolved);
  scanRow(r, r.selectionNumber - 1, sel.type, r.threads ? "(please wait)" : resolved);
  saveStatus(r.s);
  handOut(r, resolved, imaging ? 1 : sel.recursive, op, sel.vssID);
}

// Every selection of the type in today's lists, each list read up to the
// count it had when its turn began; link targets (origin '@') are walked
// where they are found.
void runPhase(ScanRun& r, const std::array<int, kSelectionDays>& days, int dayCount, int16_t type, char op) {
  for (int k = 0; k < dayCount; ++k) {
    const int day = days[static_cast<size_t>(k)];
    const size_t count = selectionCount(r.s.config, day);
    Selection sel;
    for (size_t n = 0; n < count; ++n) {
      if (stopRequested(r.s)) break;
      if (!selectionAt(r.s.config, day, n, sel) || sel.type != type || (!sel.origin.empty() && sel.origin[0] == '@'))
        continue;
      scanOneSelection(r, sel, op);
    }
  }
  waitForAll(r);
}

uint64_t countTodays(Settings& s, const std::array<int, kSelectionDays>& days, int dayCount) {
  uint64_t n = 0;
  Selection sel;
  for (int k = 0; k < dayCount; ++k)
    for (size_t i = 0, end = selectionCount(s.config, days[static_cast<size_t>(k)]); i < end; ++i)
      if (selectionAt(s.config, days[static_cast<size_t>(k)], i, sel) &&
          (sel.type == kSelInclude || sel.type == kSelExclude || sel.type == kSelPatternExclude ||
           sel.type == kSelNoCompress))
        ++n;
  return n;
}

void logStart(Settings& s, int64_t scanTime, int dryRun) {
  const CivilTime t = civilFromFileTime(scanTime);
  logMessage(nullptr, kLogDebug, "doSelections(): nowdate= [%04d/%02d/%02d %02d:%02d:%02d]", t.year, t.month, t.day,
             t.hour, t.minute, t.second);
  if (!s.run.sqlServerWriterPresent.load()) logMessage(nullptr, kLogDebug, "SqlServerWriter not present");
  logMessage(nullptr, kLogDebug, "dry_run: %d", dryRun);
  if (s.config.ignorelinkwarn != 0)
    logMessage(nullptr, kLogScan,
               "INI setting enabled for Symbolic Link and Junction Point warnings to be disabled.");
}

void useThreads(ScanRun& r) {
  r.threads = r.s.run.selection.scanThreadsAllowed.load() && r.s.config.threads != 0;
  if (!r.threads) return;
  const int count = scanThreadCount(platform::usableProcessors());
  logMessage(nullptr, kLogDebug, "Using %d scan threads", count);
  for (int i = 0; i < count; ++i) r.slots.push_back(std::make_unique<ScanSlot>());
}

// The Selections rows of today's pattern exclusions, as the filters take
// them.
void filterSelectionRows(ScanRun& r, const std::array<int, kSelectionDays>& days, int dayCount) {
  Selection sel;
  for (int k = 0; k < dayCount; ++k)
    for (size_t i = 0, end = selectionCount(r.s.config, days[static_cast<size_t>(k)]); i < end; ++i)
      if (selectionAt(r.s.config, days[static_cast<size_t>(k)], i, sel) && sel.type == kSelPatternExclude &&
          !sel.path.empty()) {
        selectionRow(r, sel, sel.path);
        saveStatus(r.s);
      }
}

void mergeIncludes(ScanRun& r) {
  {
    std::lock_guard<std::mutex> g(r.shared.catalogueLock);
    selectFileInFSDB(r.s.catalogues, "", "", "", 0, r.totals.errors, r.s.config.compression, nullptr, r.shared.scanTime,
                     true);
  }
  mergeFileSelectionsInFSDB(r.s, r.totals.errors, r.totals.files);
  r.merged = true;
}

void walkExcludes(ScanRun& r, const std::array<int, kSelectionDays>& days, int dayCount) {
  stage(r.s, "scanning - deselections (please wait)");
  logMessage(nullptr, kLogDebug, "de-selections");
  runPhase(r, days, dayCount, kSelExclude, '-');
  expandSqlSelections(r.s, days, dayCount, r.shared.scanTime, '-');
  unSelectFileInFSDB(r.s.catalogues, r.s.config.retention, "", r.totals.errors, true);
  logMessage(nullptr, kLogDebug, "scan FINISHED");
}

void applyPatterns(ScanRun& r, const std::array<int, kSelectionDays>& days, int dayCount) {
  logMessage(nullptr, kLogDebug, "doFilters()");
  filterSelectionRows(r, days, dayCount);
  if (sink(r.s).restartProcessed) sink(r.s).restartProcessed();
  FilterCatalogue catalogue = fsdbFilterCatalogue(r.s);
  // Each logs its failure as Fatal, which fails the run; the scan ends as before.
  (void)doFilters(r.s, catalogue, r.totals.errors);
  logMessage(nullptr, kLogDebug, "doNoCompress()");
  (void)doNoCompress(r.s, catalogue);
}

void closeScan(ScanRun& r) {
  // The "-sel" check that follows a dry run counts the files of the list.
  if (!r.s.run.scanForBackup && keepSelectedFilesFSDB(r.s.catalogues) != 0) ++r.totals.errors;
  // Only the connection's own copy of the list: it goes with the connection.
  (void)execSQLRetry(r.s.catalogues.fsDB, "DROP TABLE IF EXISTS temp.ScanFileList;");
  logMessage(nullptr, kLogDebug, "DeleteCriticalSection()");
  logMessage(nullptr, kLogDebug, "syncDB()");
  if (saveMemoryDB(r.s.catalogues.fsDB) != 0) ++r.totals.errors;  // logged as an Error by the write-back
  scanRow(r, r.selectionNumber - 1, kSelComment, " ");
  saveStatus(r.s);
  logMessage(nullptr, kLogDebug, "proceeding");
}

// The scan proper; returns early on a stop, which leaves the scan
// incomplete.
void scanToday(ScanRun& r, int dryRun) {
  Settings& s = r.s;
  std::array<int, kSelectionDays> days{};
  const int dayCount = getTodaysSelectionDays(s.config, s.run, false, days);
  stage(s, "scanning - checking history (please wait)");
  saveStatus(s);
  {
    const StepTimer timer("scan: fs.db clean-up");
    if (cleanUpFSDB(s.catalogues) != 0) {
      logMessage(nullptr, kLogError, "Could not clean up the catalogue [%s] before the scan",
                 s.catalogues.fsDB.path.c_str());
      ++r.totals.errors;
    }
  }
  // A scan earlier in this process dropped its list: it comes back empty.
  if (const int rc = prepareScanTables(s.catalogues.fsDB); rc != 0) {
    logMessage(nullptr, kLogError, "Error [%s] encountered when preparing the scan tables of fs.db",
               sqlite3_errstr(rc));
    ++r.totals.errors;
    s.run.scanIncomplete = true;
    return;
  }
  (void)unindexScanFileList(s.catalogues.fsDB);  // a list left indexed makes the scan slower, not wrong
  stage(s, "scanning - start");
  logMessage(nullptr, kLogScan, dryRun != 0 ? "Scanning files selected for backup"
                                            : "Searching for files which need to be backed up");
  expandSqlSelections(s, days, dayCount, r.shared.scanTime, '+');
  stage(s, "scanning - vss selections");
  r.selectionsToday = countTodays(s, days, dayCount);
  useThreads(r);
  stage(s, "scanning - volumes");
  logMessage(nullptr, kLogDebug, "scan - volumes");
  {
    const StepTimer timer("scan: walk");
    runPhase(r, days, dayCount, kSelInclude, '+');
  }
  if (stopRequested(s)) return;
  {
    const StepTimer timer("scan: merge into fs.db");
    mergeIncludes(r);
  }
  if (stopRequested(s)) return;
  {
    const StepTimer timer("scan: deselections and filters");
    walkExcludes(r, days, dayCount);
    if (stopRequested(s)) return;
    applyPatterns(r, days, dayCount);
  }
  const StepTimer timer("scan: fs.db write-back");
  closeScan(r);
}

// A scan that never reached its merge leaves no queue: the versions an
// earlier scan queued are not this scan's findings. Its open transaction
// ends first, as the merge would have ended it.
void dropUnmergedQueue(ScanRun& r) {
  {
    std::lock_guard<std::mutex> g(r.shared.catalogueLock);
    selectFileInFSDB(r.s.catalogues, "", "", "", 0, r.totals.errors, r.s.config.compression, nullptr, r.shared.scanTime,
                     true);
  }
  if (dropQueuedVersionsFSDB(r.s.catalogues) != 0) ++r.totals.errors;
}

}  // namespace

void doSelections(Settings& s, int dryRun, const LargeFileSink* largeFiles) {
  s.run.scanIncomplete = false;
  s.run.scanForBackup = dryRun == 0;
  ScanRun r(s);
  r.shared.scanTime = toLocalFileTime(fileTimeNowUtc());
  if (dryRun == 0) r.shared.largeFiles = largeFiles;
  logStart(s, r.shared.scanTime, dryRun);
  try {
    scanToday(r, dryRun);
  } catch (const std::exception& e) {
    logMessage(nullptr, kLogFatal, "Scan interrupted with Microsoft Windows System Error Code %ld (%s)",
               static_cast<long>(platform::getLastError()), e.what());
    s.run.scanIncomplete = true;
  }
  waitForAll(r);
  if (!r.merged) dropUnmergedQueue(r);
  if (stopRequested(s)) s.run.scanIncomplete = true;
  s.run.lastScanErrors = r.totals.errors;
  s.run.lastScanFiles = r.totals.files;
}

uint64_t lastScanErrorCount(const Settings& s) { return s.run.lastScanErrors.load(); }
uint64_t lastScanFileCount(const Settings& s) { return s.run.lastScanFiles.load(); }

int scanThreadCount(unsigned processors) {
  const int wanted = 3 * static_cast<int>(processors == 0 ? 1 : processors) + 1;
  return wanted < kMaxScanThreads ? wanted : kMaxScanThreads;
}

}  // namespace vorn
