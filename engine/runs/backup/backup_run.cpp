#include "engine/runs/backup/backup_run.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <numeric>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/catalogue/fs_db.h"
#include "engine/foundation/catalogue/fs_db_lookups.h"
#include "engine/foundation/catalogue/fs_db_scan_rows.h"
#include "engine/foundation/config/stop_request.h"
#include "engine/foundation/config/summaries.h"
#include "engine/foundation/log/caught_exception.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/log/step_times.h"
#include "engine/foundation/time/file_time.h"
#include "engine/runs/backup/backup_progress.h"
#include "engine/runs/backup/backup_report.h"
#include "engine/runs/backup/catalogue_batch.h"
#include "engine/runs/backup/head_start.h"
#include "engine/runs/backup/read_ahead.h"
#include "engine/runs/backup/small_file_pool.h"
#include "engine/selection/snapshots/snapshot_path.h"
#include "engine/selection/sources/exchange_source.h"
#include "engine/vaults/core/vault_backend.h"
#include "engine/vaults/slots/vault_slots.h"
#include "platform/fs/files.h"
#include "platform/host/host.h"
#include "platform/result_codes.h"

namespace vorn {

namespace {

constexpr int kHarvestLost = backupCode(BackupStop::kHarvestLost);
constexpr int kListFailed = backupCode(BackupStop::kListFailed);
constexpr int kDeleteFailed = backupCode(BackupStop::kDeleteFailed);

constexpr uint64_t kStageEveryFiles = 2143;
constexpr size_t kIndexesAsideFrom = 1000;  // pending versions

struct PendingFile {
  int64_t fileID = 0, dirID = 0, bytes = 0, vssID = 0, deleteDate = 0;
  std::string path;  // empty when the catalogue cannot name it (an orphan)
};

struct PendingLink {
  int64_t linkID = 0, dirID = 0, type = 0, date = 0;
  std::string target;
  std::string path;  // once made by the first pass over the links
};

// What one run knows of itself.
struct RunScope {
  RunScope(Settings& settings, uint64_t& quotaLeft) : s(settings), allowance(quotaLeft) {}
  Settings& s;
  uint64_t& allowance;
  VaultsInUse vaults{};
  int hashVault = 0;
  bool serialFiles = false;  // a slot in use asks for the files one after the other
  // Large files are cut on workers, side by side, only while every block
  // goes to the local vault alone: a remote vault's client is picked by
  // thread number, and a worker's transfer threads would share theirs.
  bool largeOnWorkers = false;
  std::string stageText, calculatingText;
  int64_t startDate = 0;  // local FILETIME
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  BackupTotals totals;
  int result = 0;
  HeadStart* headStart = nullptr;  // the large files cut while the scan ran, if any
  bool indexesLater = false;       // the Files indexes set aside are the caller's to make
  ScannedFiles scanned;            // what this process's scan saw of the files
  bool uncommitted = false;        // a catalogue batch was rolled back: the totals are read again
};

// A progress row of the run's figures: forced (a stage's first and last
// row), or one the status writer may pass over, naming the file in hand.
void progressRow(RunScope& r, const std::string& item, bool force);

bool stopped(const RunScope& r) { return stopRequested(r.s) || r.allowance == 0; }


int listFailed(RunScope& r, const char* what, int rc, const char* sql) {
  logMessage(nullptr, kLogFatal, "Internal error (SQL %d %d) encountered in fs.db when backing up %s, statement[%s]",
             rc, kListFailed, what, sql);
  r.result = kListFailed;
  return kListFailed;
}

// The pending versions, read whole before any worker writes to fs.db, in the
// order they are taken: largest first.
int readPendingFiles(RunScope& r, std::vector<PendingFile>& files) {
  static constexpr const char* kSql =
      "SELECT fileID,dirID,bytes,vssID,delete_date FROM Files WHERE inodeID=0 ORDER BY bytes DESC,dirID,fileID;";
  auto guard = lockDB(r.s.catalogues.fsDB);
  DBStatement st(r.s.catalogues.fsDB.db, kSql);
  if (!st.ok()) return listFailed(r, "files", st.prepareResult(), kSql);
  int rc;
  while ((rc = st.step()) == SQLITE_ROW)
    files.push_back(PendingFile{st.int64At(0), st.int64At(1), st.int64At(2), st.int64At(3), st.int64At(4), {}});
  return rc == SQLITE_DONE ? 0 : listFailed(r, "files", rc, kSql);
}

int readPendingLinks(RunScope& r, std::vector<PendingLink>& links) {
  static constexpr const char* kSql =
      "SELECT linkID,dirID,target,type,date FROM Links WHERE linkID!=0 AND backup_date=0 ORDER BY dirID,linkID;";
  auto guard = lockDB(r.s.catalogues.fsDB);
  DBStatement st(r.s.catalogues.fsDB.db, kSql);
  if (!st.ok()) return listFailed(r, "links", st.prepareResult(), kSql);
  int rc;
  while ((rc = st.step()) == SQLITE_ROW)
    links.push_back(PendingLink{st.int64At(0), st.int64At(1), st.int64At(3), st.int64At(4), st.textAt(2), {}});
  return rc == SQLITE_DONE ? 0 : listFailed(r, "links", rc, kSql);
}

// Gives each of the items, taken in `order` (one folder's items one after the
// other), the path that `lookup` makes for the identifiers of a folder's
// items at once (each folder's text and names read once); an item whose path
// could not be made gets an empty one. One read transaction for all the
// lookups: outside one, every statement takes and drops the database file's
// lock on its own.
template <class Item, class Lookup>
void pathsByFolder(RunScope& r, std::vector<Item>& items, const std::vector<size_t>& order, int64_t Item::*id,
                   Lookup lookup) {
  DBTransaction reading(r.s.catalogues.fsDB);
  std::vector<int64_t> ids;
  std::vector<std::string> paths;
  std::vector<int> results;
  for (size_t from = 0; from < order.size() && !stopped(r);) {
    const int64_t dirID = items[order[from]].dirID;
    size_t to = from;
    ids.clear();
    for (; to < order.size() && items[order[to]].dirID == dirID; ++to) ids.push_back(items[order[to]].*id);
    lookup(r.s.catalogues, dirID, ids, paths, results);
    for (size_t k = 0; k < ids.size(); ++k)
      items[order[from + k]].path = results[k] == 0 ? std::move(paths[k]) : std::string();
    from = to;
  }
  (void)reading.commit();  // reads only: nothing to lose
}

// Every pending file's path, found before any worker writes to fs.db: one
// hold of its lock, the folders in catalogue order so that each folder's
// text is looked up once, and no lookup waiting behind a worker's version
// while the workers wait for their next file.
void resolvePaths(RunScope& r, std::vector<PendingFile>& files) {
  std::vector<size_t> order(files.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return files[a].dirID != files[b].dirID ? files[a].dirID < files[b].dirID : a < b;
  });
  pathsByFolder(r, files, order, &PendingFile::fileID, getFolderFilesFullPathsFSDB);
}

// Every pending link's path, the same way (the links come in folder order):
// a lookup per link read all of its folder's link rows for every link. A
// link whose path could not be made keeps an empty one; eachLink asks again.
void resolveLinkPaths(RunScope& r, std::vector<PendingLink>& links) {
  std::vector<size_t> order(links.size());
  std::iota(order.begin(), order.end(), size_t{0});
  pathsByFolder(r, links, order, &PendingLink::linkID, getFolderLinksFullPathsFSDB);
}

// Counting pass A: a fileID listed twice counts once.
void countFiles(RunScope& r, const std::vector<PendingFile>& files) {
  logMessage(nullptr, kLogDebug, "Scanning for summary stats (A)\n");
  int64_t previous = 0;
  for (const PendingFile& f : files) {
    if (stopped(r)) break;
    if (f.fileID == previous) continue;
    previous = f.fileID;
    ++r.totals.filesTotal;
    r.totals.bytesTotal += static_cast<uint64_t>(std::max<int64_t>(0, f.bytes));
    if (r.totals.filesTotal % kStageEveryFiles == 0)
      backupSessionStage(r.s, r.calculatingText + ": " + formatByteSize(r.s.config, r.totals.bytesTotal) + " (" +
                                  std::to_string(r.totals.filesTotal) + " files)");
    else
      backupSessionTouch(r.s);
  }
}

const char* linkWarning(int64_t type) {
  switch (type) {
    case 2:
      return "The symbolic link [%s] pointing to folder [%s] is selected to be backed up as a link; if you want its "
             "target backed up you will either need to select the target or turn off INI setting donotfollowlinks.  "
             "This warning can be disabled using the ignorelinkwarnings INI setting.";
    case 3:
      return "The symbolic link [%s] pointing to file [%s] is selected to be backed up as a link; if you want its "
             "target backed up you will either need to select the target or turn off INI setting donotfollowlinks.  "
             "This warning can be disabled using the ignorelinkwarnings INI setting.";
    case 4:
      return "The junction point [%s] pointing to folder [%s] is selected to be backed up as a link; if you want its "
             "target backed up you will either need to select the target or turn off INI setting donotfollowlinks. "
             "This warning can be disabled using the ignorelinkwarnings INI setting.";
    case 5:
      return "The junction point [%s] pointing to file [%s] is selected to be backed up as a link; if you want its "
             "target backed up you will either need to select the target or turn off INI setting donotfollowlinks. "
             "This warning can be disabled using the ignorelinkwarnings INI setting.";
    case 6:
      return "The junction point [%s] pointing to volume [%s] is selected to be backed up as a link; you will need "
             "to select the target if you want it backed up. This warning can be disabled using the "
             "ignorelinkwarnings INI setting.";
    default:
      return "The link [%s] pointing to [%s] is selected to be backed up as a link; you will need to select the "
             "target if you want it backed up. This warning can be disabled using the ignorelinkwarnings INI "
             "setting.";
  }
}

// The links of the run: repeated linkIDs and types below 2 (no link to
// record) are skipped, as are links whose path cannot be made.
template <class Each>
void eachLink(RunScope& r, std::vector<PendingLink>& links, Each each) {
  int64_t previous = 0;
  for (PendingLink& l : links) {
    if (stopped(r)) break;
    if (l.linkID == previous) continue;
    previous = l.linkID;
    if (l.type < 2) continue;
    if (l.path.empty() && getLinkFullPathFSDB(r.s.catalogues, l.path, l.dirID, l.linkID) != 0) {
      l.path.clear();
      logMessage(nullptr, kLogDebug, "backup ERROR-SKIPPING link %lld: %lld", static_cast<long long>(l.dirID),
                 static_cast<long long>(l.linkID));
      continue;
    }
    each(l, l.path);
  }
}

// Counting pass B.
void countLinks(RunScope& r, std::vector<PendingLink>& links) {
  logMessage(nullptr, kLogDebug, "Scanning for summary stats (B)\n");
  DBTransaction reading(r.s.catalogues.fsDB);  // one file lock for all the lookups
  eachLink(r, links, [&](const PendingLink& l, const std::string& path) {
    ++r.totals.linksTotal;
    if (r.s.config.ignorelinkwarn == 0 && r.s.config.donotfollowlinks != 0)
      logMessage(path.c_str(), kLogWarning, linkWarning(l.type), path.c_str(), l.target.c_str());
  });
  (void)reading.commit();  // reads only: nothing to lose
  logMessage(nullptr, kLogDebug, "finished links\n");
}

// The table of the stored blocks; a run with no file to back up leaves it
// empty instead of reading every block row for nothing.
int loadTable(RunScope& r, std::unique_ptr<RHashTable>& table, bool anyFile) {
  table = rhashtab_create();
  if (!table) {
    logMessage(nullptr, kLogError, "Unable to initialize rhashtable error[%lu]",
               static_cast<unsigned long>(platform::kErrorNotEnoughMemory));
    return platform::code(platform::Result::Failed);
  }
  if (anyFile) (void)rhashtab_load(r.s, r.hashVault, *table);  // a table loaded in part only finds fewer blocks
  if (r.s.config.debug) {
    const RHashStats st = rhashtab_stats(*table);
    logMessage(nullptr, kLogDebug, "Loaded %llu hashes into %llu entry hash table (%llu collisions)",
               static_cast<unsigned long long>(st.entries), static_cast<unsigned long long>(st.capacity),
               static_cast<unsigned long long>(st.collisions));
  }
  return 0;
}

int digitsOf(uint64_t n) { return static_cast<int>(std::to_string(n).size()); }

// A file gone since the scan: its pending row goes; a version not yet marked
// deleted gets the run's start as its delete date.
int fileVanished(RunScope& r, const PendingFile& f, const std::string& path) {
  Settings& s = r.s;
  logMessage(nullptr, kLogDebug,
             "backup VANISHED or DELETED [%s] <- dirID: %lld: fileID: %lld delete_date:%lld gfr[%d] erg [%lu]",
             path.c_str(), static_cast<long long>(f.dirID), static_cast<long long>(f.fileID),
             static_cast<long long>(f.deleteDate), 0, static_cast<unsigned long>(platform::kErrorFileNotFound));
  const int width = digitsOf(r.totals.filesTotal);
  const long long ordinal = static_cast<long long>(r.totals.filesDispatched);
  if (s.config.retention == 0 || s.config.preservedeleted != 0) {
    if (f.deleteDate == 0)
      logMessage(nullptr, kLogBackup, "   [%*lld] \"%s\" is no longer present on disk [%ld]", width, ordinal,
                 path.c_str(), 0L);
  } else {
    logMessage(nullptr, kLogBackup,
               "   [%*lld] \"%s\" will be deleted at end of retention period since it is no longer present on disk "
               "[%ld]",
               width, ordinal, path.c_str(), 0L);
  }
  auto guard = lockDB(s.catalogues.fsDB);
  if (f.deleteDate == 0) {
    DBStatement mark(s.catalogues.fsDB.db, "UPDATE Files SET delete_date=? WHERE fileID=? AND shareBytes=-1;");
    if (mark.ok() && mark.bindAll(r.startDate, f.fileID) == SQLITE_OK && mark.step() == SQLITE_DONE)
      logMessage(nullptr, kLogDebug, "DELETION TRIGGER: %s", path.c_str());
  }
  static constexpr const char* kDelete = "DELETE FROM Files WHERE inodeID=0 AND fileID=? AND dirID=? AND bytes=?;";
  DBStatement del(s.catalogues.fsDB.db, kDelete);
  int rc = del.ok() ? del.bindAll(f.fileID, f.dirID, f.bytes) : del.prepareResult();
  if (rc == SQLITE_OK) rc = del.step();
  if (rc != SQLITE_DONE) {
    logMessage(nullptr, kLogDebug, "SQL [%s]", kDelete);
    logMessage(nullptr, kLogFatal, "Internal error (SQL %d %d) encountered in fs.db when backing up files", rc,
               kDeleteFailed);
    r.result = kDeleteFailed;
    return kDeleteFailed;
  }
  ++r.totals.filesDone;
  r.totals.bytesDone += static_cast<uint64_t>(std::max<int64_t>(0, f.bytes));
  return 0;
}

// The file the read must find: the one this process's scan saw, or, for a
// version queued without it, what the path names now (info, its lstat),
// which must be a regular file.
ScannedIdentity scannedIdentity(const RunScope& r, int64_t fileID, const std::string& path,
                                const platform::FileInfo& info, bool live) {
  ScannedIdentity id;
  id.known = true;
  id.live = live;
  if (!live) id.copyDevice = snapshotCopyDevice(path);
  if (const ScannedFile* f = r.scanned.find(fileID)) {
    id.inode = f->inode;
    id.device = f->device;
    id.folderInode = f->folderInode;
  } else if (info.isRegular) {
    id.inode = info.inode;
    id.device = info.device;
  }  // else inode 0, which no file has: the read skips it as changed
  return id;
}

DedupRequest requestFor(const RunScope& r, const std::string& path, int64_t fileID, const platform::FileInfo& info) {
  DedupRequest q;
  q.displayPath = path;
  q.readPath = snapshotReadPath(r.s.config, path);
  q.fileID = fileID;
  q.scanned = scannedIdentity(r, fileID, path, info, q.readPath == path);
  q.backupDate = toLocalFileTime(fileTimeNowUtc());
  q.simulatedDate = untrustedModifyDate(path);
  q.modifyDate = q.simulatedDate ? q.backupDate : toLocalFileTime(fileTimeFromPosix(info.mtimeSec, info.mtimeNsec));
  q.blockSize = kDedupBlockSize;
  q.catalogue = true;
  q.filesTotal = r.totals.filesTotal;
  q.bytesTotal = r.totals.bytesTotal;
  q.ordinal = r.totals.filesDispatched;
  q.bytesDone = r.totals.bytesDone;
  q.errors = r.totals.errors;
  q.transferred = r.totals.transferred;
  q.stageText = r.stageText;
  return q;
}

// A large file (or any file when workers are not used) on the run's thread,
// its new blocks stored by transfer threads; every worker is drained first.
int backupInline(RunScope& r, SmallFilePool& pool, DedupRequest q, int maxThreads, const HarvestScope& scope) {
  if (drainSmallFiles(pool, r.totals, scope) == kHarvestLost) return kHarvestLost;
  q.threadNumber = 0;
  q.transferThreads = r.s.config.threads != 0 ? maxThreads - 1 : 0;
  q.progress = true;
  logMessage(nullptr, -kLogDebug, "calling blockDifferentialBackupFile [%s] with thread_num: %d (B) %d %d",
             q.displayPath.c_str(), 0, q.transferThreads, maxThreads);
  std::unique_ptr<BlockList> list;
  try {
    list = blockDifferentialBackupFile(r.s, pool.vaults, pool.table, q);
  } catch (...) {
    logMessage(nullptr, -kLogDebug, "TRAP blockDifferentialBackupFile [%s] with thread_num: %d (B) %d %d",
               q.displayPath.c_str(), 0, q.transferThreads, maxThreads);
    logCaughtException("blockDifferentialBackupFile");
  }
  if (processSmallFileResult(r.s, q, list, r.totals, scope) == kHarvestLost) {
    logMessage(nullptr, -kLogDebug, "[4] processSmallFileResult returned -2, returning early");
    return kHarvestLost;
  }
  return 0;
}

// Large files wait here while kLargeFilesAtOnce of them are on workers, so
// that the small files behind them go on to the idle workers meanwhile;
// each is handed on as soon as a large file ends (all of them, waiting as
// long as it takes, when the list is done). 0, or what the dispatch
// returned that ends the loop (kHarvestLost, platform::Result::Cancelled).
int dispatchWaitingLarge(RunScope& r, SmallFilePool& pool, std::deque<DedupRequest>& waiting,
                         const HarvestScope& scope, bool wait) {
  while (!waiting.empty() && (wait || largeSlotFree(pool))) {
    if (stopped(r)) return platform::code(platform::Result::Cancelled);
    const int rc = dispatchSmallFile(pool, waiting.front(), r.totals, scope);
    waiting.pop_front();
    if (rc == kHarvestLost || rc == platform::code(platform::Result::Cancelled)) return rc;
  }
  return 0;
}

// A file that the head start cut or is cutting: 0 when it is taken
// care of (handed to the recorder, or set aside in `ahead` until its cut
// ends), 1 when the run cuts it itself, or kHarvestLost.
int fromHeadStart(RunScope& r, SmallFilePool& pool, DedupRequest& q, std::deque<DedupRequest>& ahead,
                  const HarvestScope& scope) {
  std::unique_ptr<BlockList> list;
  switch (takeHeadStartCut(*r.headStart, q.displayPath, false, list)) {
    case HeadStartResult::none:
      return 1;
    case HeadStartResult::cutting:
      ahead.push_back(std::move(q));
      return 0;
    case HeadStartResult::ready:
      break;
  }
  return handOverCut(pool, q, std::move(list), r.totals, scope) == kHarvestLost ? kHarvestLost : 0;
}

// One pass over the files set aside: those whose cut has ended are taken;
// with wait set, the first one is waited for up to kHeadStartWaitSlice.
int collectAheadOnce(RunScope& r, SmallFilePool& pool, std::deque<DedupRequest>& ahead,
                     std::deque<DedupRequest>& waiting, const HarvestScope& scope, bool wait) {
  for (auto it = ahead.begin(); it != ahead.end();) {
    std::unique_ptr<BlockList> list;
    const HeadStartResult taken = takeHeadStartCut(*r.headStart, it->displayPath, wait && it == ahead.begin(), list);
    if (taken == HeadStartResult::cutting) {
      ++it;
      continue;
    }
    DedupRequest q = std::move(*it);
    it = ahead.erase(it);
    int rc = 0;
    if (taken == HeadStartResult::ready)
      rc = handOverCut(pool, q, std::move(list), r.totals, scope);
    else if (q.transferThreads > 0)
      waiting.push_back(std::move(q));
    else
      rc = dispatchSmallFile(pool, q, r.totals, scope);
    if (rc == kHarvestLost) return kHarvestLost;
  }
  return 0;
}

// The files set aside while the head start cut them, each once its cut has
// ended (all of them, waiting as long as it takes, with wait set): handed to
// the recorder, or, when the cut cannot be taken, to the workers (a large
// file to those waiting for a worker). While it waits, the progress row
// tells the run's figures about once a second. 0, or kHarvestLost.
int collectAhead(RunScope& r, SmallFilePool& pool, std::deque<DedupRequest>& ahead, std::deque<DedupRequest>& waiting,
                 const HarvestScope& scope, bool wait) {
  if (const int rc = collectAheadOnce(r, pool, ahead, waiting, scope, wait); rc != 0 || !wait) return rc;
  while (!ahead.empty()) {
    progressRow(r, ahead.front().displayPath, false);
    if (const int rc = collectAheadOnce(r, pool, ahead, waiting, scope, true); rc != 0) return rc;
  }
  return 0;
}

// A small file the run reads from its own path: worth reading ahead. Large
// files are read in order, which the system reads ahead by itself.
bool readAheadCandidate(const PendingFile& f, const std::string*& path, uint64_t& bytes) {
  if (f.path.empty() || f.vssID != 0 || f.bytes <= 0 || static_cast<uint64_t>(f.bytes) > kSmallFileLimit) return false;
  path = &f.path;
  bytes = static_cast<uint64_t>(f.bytes);
  return true;
}

// The file loop; every worker is harvested before it returns. 0, or
// kHarvestLost (the run ends at once).
int backupFiles(RunScope& r, const std::vector<PendingFile>& files, SmallFilePool& pool, int maxThreads,
                CatalogueBatch& batch) {
  const HarvestScope scope{&r.allowance, r.stageText, batch.open ? &batch : nullptr};
  std::deque<DedupRequest> waiting, ahead;
  int64_t previous = 0;
  ReadAhead readAhead(files.size(), [&files](size_t i, const std::string*& path, uint64_t& bytes) {
    return readAheadCandidate(files[i], path, bytes);
  });
  for (const PendingFile& f : files) {
    readAheadPassed(readAhead, static_cast<size_t>(&f - files.data()));
    if (stopped(r)) break;
    if (!ahead.empty())
      if (collectAhead(r, pool, ahead, waiting, scope, false) == kHarvestLost) return kHarvestLost;
    if (const int rc = dispatchWaitingLarge(r, pool, waiting, scope, false); rc == kHarvestLost) return rc;
    else if (rc == platform::code(platform::Result::Cancelled)) break;
    if (f.fileID == previous) {
      logMessage(nullptr, kLogDebug, "backup skipping %lld: %lld", static_cast<long long>(f.dirID),
                 static_cast<long long>(f.fileID));
      continue;
    }
    previous = f.fileID;
    const std::string& path = f.path;
    if (path.empty()) {
      logMessage(nullptr, kLogDebug, "NOTE :  orphan SKIP %lld: %lld", static_cast<long long>(f.dirID),
                 static_cast<long long>(f.fileID));
      if (r.totals.filesTotal > 0) --r.totals.filesTotal;
      r.totals.bytesTotal -= std::min(r.totals.bytesTotal, static_cast<uint64_t>(std::max<int64_t>(0, f.bytes)));
      ++r.totals.orphans;
      continue;
    }
    ++r.totals.filesDispatched;
    if (r.s.config.debug > 1)
      logMessage(nullptr, kLogDebug, "backup processing [%s] <- %lld: %lld  vssID: %lld bytes: %llu", path.c_str(),
                 static_cast<long long>(f.dirID), static_cast<long long>(f.fileID), static_cast<long long>(f.vssID),
                 static_cast<unsigned long long>(f.bytes));
    const platform::FileInfo info = platform::statPath(path);
    if (!info.exists) {
      if (fileVanished(r, f, path) != 0) break;
      continue;
    }
    DedupRequest q = requestFor(r, path, f.fileID, info);
    const std::string snapshotPath = q.readPath;
    if (exchangeReadPath(r.s, f.vssID, q.readPath) != 0) {
      ++r.totals.errors;
      logMessage(path.c_str(), -kLogDebug, "ERROR above on file [%s]", path.c_str());
      continue;
    }
    if (q.readPath != snapshotPath) q.scanned.known = false;  // a copy made to be read
    const bool large = static_cast<uint64_t>(f.bytes) > kSmallFileLimit;
    const bool inline_ = r.serialFiles || r.s.config.threads == 0 || (large && !r.largeOnWorkers);
    if (large && !inline_) {
      q.transferThreads = std::max(1, (maxThreads - 1) / kLargeFilesAtOnce);
      q.progress = true;
    }
    if (r.headStart != nullptr && !inline_ && f.vssID == 0 && static_cast<uint64_t>(f.bytes) >= kHeadStartFrom)
      if (const int rc = fromHeadStart(r, pool, q, ahead, scope); rc != 1) {
        if (rc == kHarvestLost) return rc;
        continue;
      }
    if (large && !inline_) {
      if (!waiting.empty() || !largeSlotFree(pool)) {
        waiting.push_back(std::move(q));
        continue;
      }
    }
    const int rc = inline_ ? backupInline(r, pool, q, maxThreads, scope) : dispatchSmallFile(pool, q, r.totals, scope);
    if (rc == kHarvestLost) return rc;
    if (rc == platform::code(platform::Result::Cancelled)) break;
  }
  if (!stopped(r) && !ahead.empty())
    if (collectAhead(r, pool, ahead, waiting, scope, true) == kHarvestLost) return kHarvestLost;
  if (!stopped(r))
    if (dispatchWaitingLarge(r, pool, waiting, scope, true) == kHarvestLost) return kHarvestLost;
  return drainSmallFiles(pool, r.totals, scope);
}

// The links' backup dates go into one transaction: one commit, not one per
// link. A run that ends before it records them again next time.
void recordLinks(RunScope& r, std::vector<PendingLink>& links) {
  DBTransaction tx(r.s.catalogues.fsDB);
  eachLink(r, links, [&](const PendingLink& l, const std::string& path) {
    ++r.totals.linksDone;
    if (setLinkBackupDateInFSDB(r.s.catalogues, l.linkID, toLocalFileTime(fileTimeNowUtc())) != 0)
      logMessage(path.c_str(), kLogError, "Could not record the link [%s] as backed up in the catalogue", path.c_str());
    logBackupLinkLine(r.s.config, kLogBackup, path, l.target,
                      static_cast<int64_t>(r.totals.filesDispatched + r.totals.linksDone),
                      static_cast<int64_t>(r.totals.filesTotal + r.totals.linksTotal), static_cast<uint64_t>(l.date));
  });
  if (tx.beginResult() == 0)
    if (const int rc = tx.commit(); rc != 0)
      logMessage(nullptr, kLogError, "Error committing the catalogues of the backup. err[%d]", rc);
}

void progressRow(RunScope& r, const std::string& item, bool force) {
  BackupProgressRow row;
  row.stage = force ? r.stageText : "transferring";
  row.filesTotal = r.totals.filesTotal;
  row.bytesTotal = r.totals.bytesTotal;
  row.filesDone = r.totals.filesDone;
  row.bytesDone = r.totals.bytesDone;
  row.itemName = item;
  row.sessionStage = r.stageText;
  row.force = force;
  row.transferred = r.totals.transferred;
  backupProgress(r.s, row);
}

void beginTransfer(RunScope& r) {
  backupSessionStage(r.s, r.stageText);
  logBackupStart(r.s.config, kLogBackup, static_cast<int64_t>(r.totals.filesTotal), r.totals.bytesTotal,
                 static_cast<int64_t>(r.totals.linksTotal));
  if (r.totals.filesTotal == 0) progressRow(r, " ", true);
  if (r.s.config.localfirst != 0 && r.s.config.dolocal != 0)
    logMessage(nullptr, kLogBackup, "Performing local backup first, then will synchronize remotely if required.");
}

void endRun(RunScope& r) {
  progressRow(r, " ", true);
  if (r.totals.changed != 0)
    logMessage(nullptr, kLogWarning,
               "%llu files changed while the backup read them (see the warnings above); the next backup takes them "
               "again",
               static_cast<unsigned long long>(r.totals.changed));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - r.started).count();
  logBackupSummary(r.s.config, kLogBackup, static_cast<int64_t>(r.totals.filesDone),
                   static_cast<int64_t>(r.totals.filesTotal), static_cast<int64_t>(r.totals.errors), r.totals.bytesDone,
                   r.totals.bytesTotal, r.totals.transferred, r.totals.stored, seconds,
                   static_cast<int64_t>(r.totals.linksTotal));
  saveRunCatalogues(r.s.catalogues);
  logMessage(nullptr, kLogDebug, "Returning from backup");
}

// The files done and their bytes as the catalogue has them committed: the
// files of the run that are no longer pending. For a run whose catalogue
// batch was rolled back, whose versions counted as done went with it.
void countCommitted(RunScope& r, const std::vector<PendingFile>& files) {
  std::unordered_set<int64_t> pending;
  {
    auto guard = lockDB(r.s.catalogues.fsDB);
    DBStatement st(r.s.catalogues.fsDB.db, "SELECT fileID FROM Files WHERE inodeID=0;");
    if (!st.ok()) return;  // the totals stay as counted
    while (st.step() == SQLITE_ROW) pending.insert(st.int64At(0));
  }
  r.totals.filesDone = 0;
  r.totals.bytesDone = 0;
  std::unordered_set<int64_t> seen;
  for (const PendingFile& f : files) {
    if (f.path.empty() || pending.count(f.fileID) != 0 || !seen.insert(f.fileID).second) continue;
    ++r.totals.filesDone;
    r.totals.bytesDone += static_cast<uint64_t>(std::max<int64_t>(0, f.bytes));
  }
}

void quotaReached(RunScope& r) {
  if (r.s.config.quotamb == 0 || r.allowance != 0) return;
  r.totals.errors = r.totals.filesTotal - std::min(r.totals.filesTotal, r.totals.filesDone);
  logMessage(nullptr, kLogFatal,
             "Remote storage quota %d MB exceeded: Please contact your backup host to increase your quota",
             r.s.config.quotamb);
  logLineBreak();
}

// While a run records most of the catalogue's versions (a first backup, a
// new large selection), the Files indexes that recording does not read are
// set aside and made afresh once the workers are done: updating eight of
// them for every file, under fs.db's lock, cost more than all the rest of
// recording a version, and every worker waited for it. With later set they
// stay aside for the caller (FilesIndexesBeside).
class FilesIndexesAside {
 public:
  FilesIndexesAside(Settings& s, size_t pending, bool later) : s_(s), later_(later) {
    auto guard = lockDB(s.catalogues.fsDB);
    if (!s.catalogues.fsDB.db) return;
    // The merge before this run may have left them aside already.
    if (filesIndexesAside(s.catalogues.fsDB.db)) {
      aside_ = true;
      return;
    }
    if (pending < kIndexesAsideFrom) return;
    const int64_t stored = queryCount(s.catalogues.fsDB.db, "SELECT COUNT(*) FROM Files;");
    if (stored < 0 || static_cast<int64_t>(pending) * 4 < stored || !filesIndexesAsMerged(s.catalogues.fsDB.db)) return;
    aside_ = true;
    reportIndexChange(s.catalogues.fsDB, setFilesIndexesAside(s.catalogues.fsDB));
  }
  ~FilesIndexesAside() {
    if (!aside_ || later_) return;
    const StepTimer timer("cut and store: Files indexes made again");
    auto guard = lockDB(s_.catalogues.fsDB);
    reportIndexChange(s_.catalogues.fsDB, createFilesIndexes(s_.catalogues.fsDB));
  }
  FilesIndexesAside(const FilesIndexesAside&) = delete;
  FilesIndexesAside& operator=(const FilesIndexesAside&) = delete;

 private:
  Settings& s_;
  const bool later_;
  bool aside_ = false;
};

// Waits for the head start's cuts on its way out, whatever ends the run.
class HeadStartJoin {
 public:
  explicit HeadStartJoin(HeadStart* h) : h_(h) {}
  ~HeadStartJoin() {
    if (h_ != nullptr) joinHeadStart(*h_);
  }
  HeadStartJoin(const HeadStartJoin&) = delete;
  HeadStartJoin& operator=(const HeadStartJoin&) = delete;

 private:
  HeadStart* h_;
};

// Everything between the set-up and the end sequence. 0, or a result that
// ends the run at once (without the end sequence).
int transfer(RunScope& r, const std::vector<PendingFile>& files, std::vector<PendingLink>& links) {
  // The head start's table, once it has cut a file, holds its blocks: the
  // run goes on with it (the head start frees it).
  RHashTable* aheadTable = nullptr;
  if (r.headStart != nullptr) {
    closeHeadStart(*r.headStart);
    aheadTable = headStartTable(*r.headStart);
  }
  std::unique_ptr<RHashTable> own;
  if (aheadTable == nullptr)
    if (const int rc = loadTable(r, own, !files.empty()); rc != 0) return rc;
  RHashTable& table = aheadTable != nullptr ? *aheadTable : *own;
  beginTransfer(r);
  const int maxThreads = backupThreadCount(r.s, platform::usableProcessors());
  const FilesIndexesAside aside(r.s, files.size(), r.indexesLater);
  {
    // The pool's threads are joined here, then the head start's cuts, before
    // the table goes and before the batch makes its last commit (which
    // records the blocks they stored).
    CatalogueBatch batch(r.s);
    if (const int rc = openCatalogueBatch(batch); rc != 0)
      logMessage(nullptr, kLogDebug, "backup: catalogue batch not opened (%d), one commit per file", rc);
    if (r.headStart != nullptr) releaseHeadStartRows(*r.headStart);
    {
      const HeadStartJoin aheadJoined(r.headStart);
      SmallFilePool pool(r.s, r.vaults, table, maxThreads, batch.open ? &batch : nullptr);
      const int rc = backupFiles(r, files, pool, maxThreads, batch);
      if (rc == kHarvestLost) {
        (void)queueBackupFileLine(r.s, kLogBackup, {}, true);  // a log that cannot be written holds no run up
        return rc;
      }
    }
    // A batch lost on the way, or a last commit that failed (an Error
    // there), leaves versions counted as done uncommitted.
    if (closeCatalogueBatch(batch) != 0 || lostBatchResult(r.s.run) != 0) r.uncommitted = true;
  }
  (void)queueBackupFileLine(r.s, kLogBackup, {}, true);  // a log that cannot be written holds no run up
  logMessage(nullptr, kLogDebug, "SKIPPED %lld orphans", static_cast<long long>(r.totals.orphans));
  const StepTimer timer("cut and store: write-back and links");
  saveRunCatalogues(r.s.catalogues);
  if (own) rhashtab_free(own);
  if (r.result == 0) recordLinks(r, links);
  quotaReached(r);
  return 0;
}

}  // namespace

int hashVaultOf(const SettingsConfig& config, const VaultsInUse& vaults) {
  if (config.dolocal != 0) return 0;
  for (int slot = 1; slot < kVaultSlots; ++slot)
    if (vaults[static_cast<size_t>(slot)] != 0) return slot;
  return 0;
}

bool serialFilesWanted(const Settings& s, const VaultsInUse& vaults) {
  for (int slot = 1; slot < kVaultSlots; ++slot)
    if (vaults[static_cast<size_t>(slot)] != 0 && vault_backend_for(s.config, slot).capabilities.serialFiles)
      return true;
  return false;
}

bool blocksOnlyToLocalVault(const Settings& s, const VaultsInUse& vaults) {
  for (int slot = 1; slot < kVaultSlots; ++slot)
    if (blockGoesToSlot(s, vaults, slot)) return false;
  return blockGoesToSlot(s, vaults, 0);
}

bool untrustedModifyDate(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || name.size() - dot < 4) return false;
  std::string ext;
  for (size_t i = dot + 1; i < dot + 4; ++i) ext += static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
  return ext == "ldf" || ext == "mdf" || ext == "vhd" || ext == "vfd" || ext == "edb";
}

// The Files indexes that the scan's merge left aside for this run are made
// again however the run ends (FilesIndexesAside makes them on its own way
// out; this covers the runs that end before they reach it), unless the
// caller makes them (later).
class FilesIndexesBack {
 public:
  FilesIndexesBack(Settings& s, bool later) : s_(s), later_(later) {}
  ~FilesIndexesBack() {
    if (later_) return;
    auto guard = lockDB(s_.catalogues.fsDB);
    if (s_.catalogues.fsDB.db != nullptr && filesIndexesAside(s_.catalogues.fsDB.db))
      reportIndexChange(s_.catalogues.fsDB, createFilesIndexes(s_.catalogues.fsDB));
  }
  FilesIndexesBack(const FilesIndexesBack&) = delete;
  FilesIndexesBack& operator=(const FilesIndexesBack&) = delete;

 private:
  Settings& s_;
  const bool later_;
};

namespace {

// Makes the Files indexes again when they are aside, fs.db's lock held by
// the caller.
void makeFilesIndexesAside(Settings& s) {
  if (s.catalogues.fsDB.db == nullptr || !filesIndexesAside(s.catalogues.fsDB.db)) return;
  const StepTimer timer("synchronisation: Files indexes made again beside it");
  reportIndexChange(s.catalogues.fsDB, createFilesIndexes(s.catalogues.fsDB));
}

}  // namespace

FilesIndexesBeside::FilesIndexesBeside(Settings& settings) {
  {
    auto guard = lockDB(settings.catalogues.fsDB);
    if (settings.catalogues.fsDB.db == nullptr || !filesIndexesAside(settings.catalogues.fsDB.db)) return;
  }
  // The constructor returns once the thread holds the lock: no statement
  // after it runs before the last index is made.
  std::promise<void> locked;
  std::future<void> holding = locked.get_future();
  try {
    thread_ = std::thread([&settings, locked = std::move(locked)]() mutable {
      auto guard = lockDB(settings.catalogues.fsDB);
      locked.set_value();
      makeFilesIndexesAside(settings);
    });
  } catch (const std::system_error&) {
    auto guard = lockDB(settings.catalogues.fsDB);
    makeFilesIndexesAside(settings);
    return;
  }
  holding.wait();
}

FilesIndexesBeside::~FilesIndexesBeside() { join(); }

void FilesIndexesBeside::join() {
  if (thread_.joinable()) thread_.join();
}

BackupResult backupFilesV2(Settings& s, uint64_t& allowance, HeadStart* headStart, bool indexesLater) {
  const FilesIndexesBack indexesBack(s, indexesLater);
  RunScope r(s, allowance);
  r.headStart = headStart;
  r.indexesLater = indexesLater;
  r.scanned = takeScannedFiles(s.catalogues);
  r.vaults = vaultsInUseFor(s);
  if (std::none_of(r.vaults.begin(), r.vaults.end(), [](int32_t v) { return v != 0; })) {
    if (s.config.debug) logMessage(nullptr, kLogDebug, "No vaults activated to backup to");
    return {};
  }
  r.hashVault = hashVaultOf(s.config, r.vaults);
  r.serialFiles = serialFilesWanted(s, r.vaults);
  r.largeOnWorkers = blocksOnlyToLocalVault(s, r.vaults);
  const bool localMode = s.config.dolocal != 0 && (s.config.localfirst != 0 || s.config.doremote == 0);
  r.stageText = localMode ? "local backup" : "backup";
  r.calculatingText = r.stageText + " - calculating";
  r.startDate = toLocalFileTime(fileTimeNowUtc());
  backupSessionStage(s, r.calculatingText);
  for (DBHandle& h : s.catalogues.vaultDB) (void)saveMemoryDB(h);  // a failure is an Error there

  std::vector<PendingFile> files;
  std::vector<PendingLink> links;
  try {
    if (readPendingFiles(r, files) == 0 && readPendingLinks(r, links) == 0) {
      resolvePaths(r, files);
      resolveLinkPaths(r, links);
      countFiles(r, files);
      countLinks(r, links);
      if (const int rc = transfer(r, files, links); rc != 0) return {rc, r.totals.errors};
    }
  } catch (...) {
    logMessage(nullptr, kLogDebug, "TRAP - backupV2 internal");
    logCaughtException("backupFilesV2");
    r.result = platform::code(platform::Result::Exception);
  }
  if (r.uncommitted) countCommitted(r, files);
  endRun(r);
  return {r.result, r.totals.errors};
}

}  // namespace vorn
