#include "engine/foundation/catalogue/fs_db_merge.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/catalogue/fs_db.h"
#include "engine/foundation/catalogue/fs_db_lookups.h"
#include "engine/foundation/catalogue/fs_db_merge_internal.h"
#include "engine/foundation/config/settings.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/log/step_times.h"
#include "engine/foundation/config/summaries.h"
#include "engine/foundation/time/file_time.h"

namespace vorn {

namespace {

constexpr int64_t kFileTimeDay = 864000000000LL;
constexpr uint64_t kCommitEvery = 10000;

// What the phases share.
struct Merge {
  Settings& s;
  uint64_t& errors;
  uint64_t files = 0;         // N: scanned files (1,000,000 when none)
  bool ageingAllowed = true;  // false when the scan cannot tell a missing file from a deleted one
  int64_t now = 0;
  int64_t retentionDate = 0;
  bool fuzzy = false;
  bool indexesDropped = false;  // the bulk insert dropped the Files indexes
  bool listIndexed = false;     // the scan list has its index by file
  // The scan list and Files as read once in memory (listRead, surveyed):
  // a phase they show has nothing to do runs no statement.
  ScanListRows list{};
  bool listRead = false;
  FilesSurvey survey{};
  bool surveyed = false;
};

// The statement with its bound values, for the debug lines.
std::string statementText(const DBStatement& st) {
  char* text = sqlite3_expanded_sql(st.get());
  std::string out = text != nullptr ? text : "";
  sqlite3_free(text);
  return out;
}

std::string sqlText(sqlite3* db, const char* fallback) {
  const char* msg = sqlite3_errmsg(db);
  return msg != nullptr ? msg : fallback;
}

// A statement of phase 3 or 4 failed: logged with its stage number and
// counted.
void mergeFailure(Merge& m, int code, int stage, const char* sql) {
  logMessage(nullptr, kLogFatal, "Internal error (SQL %d - %d) encountered when merging scan databases in fs.db [%s]",
             code, stage, sql);
  ++m.errors;
}

// A commit of one of the merge's batches: false after a failure (logged and
// counted like a failed statement; SQLite may have rolled the batch back).
bool mergeCommitted(Merge& m, int rc, int stage) {
  if (rc == 0) return true;
  mergeFailure(m, rc, stage, "END;");
  return false;
}

long long ll(int64_t v) { return static_cast<long long>(v); }
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// The scan list's index by file, made once, before the first statement that
// looks the list up by file: the walk fills the list without it, and a merge
// that decides in memory never needs it.
void indexScanList(Merge& m) {
  if (m.listIndexed) return;
  const StepTimer timer("merge: scan list index");
  reportIndexChange(m.s.catalogues.fsDB, indexScanFileList(m.s.catalogues.fsDB));
  m.listIndexed = true;
}

// The newest row of each folder stays. Folders are listed twice only where
// selections overlap: the check reads the folders' index alone, where the
// DELETE read Dirs whole.
void dedupeFolders(Merge& m) {
  sqlite3* db = m.s.catalogues.fsDB.db;
  static constexpr const char* kDedupeFolders =
      "DELETE FROM Dirs WHERE type=0 AND rowid NOT IN (SELECT MAX(rowid) FROM Dirs where type=0 GROUP BY dirID);";
  if (queryCount(db, "SELECT EXISTS (SELECT 1 FROM Dirs WHERE type=0 GROUP BY dirID HAVING COUNT(*)>1);") == 0) return;
  if (const int rc = execSQLRetry(db, kDedupeFolders); rc != 0) mergeFailure(m, rc, 1, kDedupeFolders);
}

// The newest row of each scanned file stays. The list is read into memory
// (listRead) when its values allow; its rows there are those the DELETE
// leaves. A failed DELETE leaves the statements to decide.
void dedupeFiles(Merge& m) {
  sqlite3* db = m.s.catalogues.fsDB.db;
  static constexpr const char* kDedupeFiles =
      "DELETE FROM ScanFileList WHERE rowid NOT IN (SELECT MAX(rowid) FROM ScanFileList GROUP BY fileID);";
  m.listRead = readScanList(db, m.list);
  if (m.listRead && !m.list.duplicates) return;
  if (!m.listRead) {
    indexScanList(m);
    if (queryCount(db, "SELECT EXISTS (SELECT 1 FROM ScanFileList GROUP BY fileID HAVING COUNT(*)>1);") == 0) return;
  }
  if (const int rc = execSQLRetry(db, kDedupeFiles); rc != 0) {
    mergeFailure(m, rc, 1, kDedupeFiles);
    m.listRead = false;
  }
}

// Phase 1: the newest row of each folder and of each scanned file stays;
// counts the scan. An empty scan over a catalogue with current versions is
// an error, and ageing is off for this merge.
void dedupeAndCount(Merge& m, uint64_t estimatedFiles) {
  sqlite3* db = m.s.catalogues.fsDB.db;
  mergeStage(m.s, "scanning - deduping scanned files (please wait)");
  dedupeFolders(m);
  dedupeFiles(m);
  static constexpr const char* kCount = "SELECT COUNT(fileID),SUM(bytes) FROM ScanFileList;";
  uint64_t files = estimatedFiles, bytes = 0;
  if (m.listRead && m.list.summed) {
    files = m.list.rows.size();
    bytes = static_cast<uint64_t>(m.list.bytes);
  } else {
    DBStatement count(db, kCount);
    if (count.ok() && count.step() == SQLITE_ROW) {
      files = static_cast<uint64_t>(count.int64At(0));
      bytes = static_cast<uint64_t>(count.int64At(1));
    }
  }
  logMessage(nullptr, kLogDebug, "1: %llu == COUNT SQL [ %s ]", ull(files), kCount);
  logMessage(nullptr, kLogScan, "%llu files of size %s encountered during this scan", ull(files),
             formatByteSize(m.s.config, bytes).c_str());
  if (files == 0) {
    DBStatement known(db, "SELECT COUNT(DISTINCT fileID) FROM Files WHERE shareBytes=-1;");
    const int64_t earlier = known.ok() && known.step() == SQLITE_ROW ? known.int64At(0) : 0;
    if (earlier > 0) {
      logMessage(nullptr, kLogError,
                 "The scan found no files where earlier scans found %lld; nothing is aged away until a scan finds "
                 "files again (is a selected volume missing or not mounted?)",
                 ll(earlier));
      ++m.errors;
      m.ageingAllowed = false;
    }
    files = 1000000;
  }
  m.files = files;
}

// A version queued by an earlier scan and never backed up stays as it is
// when this scan finds its file exactly as that scan did: phase 4 would add
// the very same row again. Every other queued version goes (a changed,
// vanished or de-selected file, one a backup touched or forced full reset),
// so that phases 2 to 4 meet only what a scan of an empty queue would leave,
// and an unchanged file costs the merge no write at all.
void dropStaleQueued(Merge& m) {
  static constexpr const char* kStale =
      "DELETE FROM Files WHERE inodeID=0 AND NOT (shareBytes IS -1 AND sumID IS 0 AND backup_date IS NULL AND "
      "share_date IS NULL AND delete_date IS 0 AND ver IS 0 AND EXISTS (SELECT 1 FROM "
      "ScanFileList t WHERE t.fileID=Files.fileID AND t.bytes=Files.bytes AND t.date=Files.date AND "
      "t.permission IS Files.permission AND t.parentID IS Files.dirID AND t.vssID IS Files.vssID AND t.compress IS Files.compress AND t.efs_encrypted IS "
      "Files.efs_encrypted));";
  sqlite3* db = m.s.catalogues.fsDB.db;
  int dropped = 0;  // none when nothing is queued: the backup before this scan took the queue
  if (queryCount(db, "SELECT EXISTS (SELECT 1 FROM Files WHERE inodeID=0);") != 0) {
    indexScanList(m);
    if (execSQLRetry(db, kStale) != 0) {
      mergeFailure(m, sqlite3_errcode(db), 0, kStale);
      return;
    }
    dropped = sqlite3_changes(db);
  }
  logMessage(nullptr, kLogDebug, "QUEUED: %d versions no longer as scanned [ %s ]", dropped, kStale);
}

// A file the scan sees again is no longer deleted: its current versions
// lose their delete_date, so a later absence starts its ageing afresh. Files
// is read whole: few rows carry a delete_date, and looking up every scanned
// file by its index cost ten times as much. Not at all when the survey saw
// no such version.
void clearReappeared(Merge& m) {
  static constexpr const char* kClear =
      "UPDATE Files NOT INDEXED SET delete_date=0 WHERE shareBytes=-1 AND delete_date!=0 AND fileID IN (SELECT "
      "fileID FROM ScanFileList);";
  sqlite3* db = m.s.catalogues.fsDB.db;
  int cleared = 0;
  if (!m.surveyed || m.survey.reappeared) {
    indexScanList(m);
    if (execSQLRetry(db, kClear) != 0) return;
    cleared = sqlite3_changes(db);
  }
  logMessage(nullptr, kLogDebug, "DELETION CLEARED: %d versions of files seen again [ %s ]", cleared, kClear);
}

// A file whose mode, owner or group changed while its content and modify
// date did not (a chmod or chown) gets no new version: the versions that
// match it take the scan's permission value, so that a restore gives back
// what the file has now. Catalogues of older builds, whose rows carry none,
// are filled in the same way. A scan row without a value changes nothing.
// This statement says what the refresh does; refreshPermissions does the
// same in memory and runs it only for catalogues whose values it cannot
// compare there.
void refreshPermissionsSQL(Merge& m) {
  const char* refresh =
      m.fuzzy ? "UPDATE Files SET permission=(SELECT t.permission FROM ScanFileList t WHERE t.fileID=Files.fileID) "
                "WHERE rowid IN (SELECT f.rowid FROM Files f CROSS JOIN ScanFileList t ON f.fileID=t.fileID AND "
                "f.bytes=t.bytes AND (f.date>>11)=(t.date>>11) WHERE t.permission!=0 AND f.permission IS NOT "
                "t.permission);"
              : "UPDATE Files SET permission=(SELECT t.permission FROM ScanFileList t WHERE t.fileID=Files.fileID) "
                "WHERE rowid IN (SELECT f.rowid FROM Files f CROSS JOIN ScanFileList t ON f.fileID=t.fileID AND "
                "f.bytes=t.bytes AND f.date=t.date WHERE t.permission!=0 AND f.permission IS NOT t.permission);";
  if (execSQLRetry(m.s.catalogues.fsDB.db, refresh) != 0) {
    mergeFailure(m, sqlite3_errcode(m.s.catalogues.fsDB.db), 0, refresh);
    return;
  }
  logMessage(nullptr, kLogDebug, "PERMISSIONS: %d versions take the mode and owner scanned [ %s ]",
             sqlite3_changes(m.s.catalogues.fsDB.db), refresh);
}

// Writes the changed permissions in one transaction; false after a failure
// (logged and counted).
bool writePermissions(Merge& m, const std::vector<PermissionChange>& changes) {
  static constexpr const char* kSet = "UPDATE Files SET permission=? WHERE rowid=?;";
  DBTransaction batch(m.s.catalogues.fsDB);
  DBStatement set(m.s.catalogues.fsDB.db, kSet);
  int rc = set.ok() ? SQLITE_OK : set.prepareResult();
  for (size_t i = 0; rc == SQLITE_OK && i < changes.size(); ++i) {
    set.reset();
    rc = set.bindAll(changes[i].permission, changes[i].rowid);
    if (rc == SQLITE_OK) rc = set.step() == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(m.s.catalogues.fsDB.db);
  }
  set.finalize();
  if (rc == SQLITE_OK) rc = batch.commit();
  if (rc == SQLITE_OK) return true;
  mergeFailure(m, rc, 0, kSet);
  return false;
}

// The refresh of refreshPermissionsSQL with each table read once in its own
// order: the statement looked the list up for every version of Files and
// cost seconds at a million files even when no permission had changed. The
// same read of Files tells the phases after it whether they have anything
// to do (surveyed).
void refreshPermissions(Merge& m) {
  m.surveyed = m.listRead && surveyFiles(m.s.catalogues.fsDB.db, m.fuzzy, m.list, m.survey);
  if (!m.surveyed) {
    indexScanList(m);
    return refreshPermissionsSQL(m);
  }
  const std::vector<PermissionChange>& changes = m.survey.permissions;
  if (!changes.empty() && !writePermissions(m, changes)) return;
  logMessage(nullptr, kLogDebug, "PERMISSIONS: %d versions take the mode and owner scanned",
             static_cast<int>(changes.size()));
}

// One file's decision in phase 2: its first row returned.
struct AgeingRow {
  int64_t fileID, backupDate, dirID, date, deleteDate;
};

void logCivil(const char* format, int64_t date, int retention) {
  const CivilTime t = civilFromFileTime(date);
  logMessage(nullptr, kLogDebug, format, retention, t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// Reads the first row of every file that may age; false when the query failed
// (logged). The query is not run when the survey found every current
// version's file in the list: it would return no row.
bool ageingCandidates(Merge& m, std::vector<AgeingRow>& rows) {
  sqlite3* db = m.s.catalogues.fsDB.db;
  static constexpr const char* kQuery =
      "SELECT fileID,backup_date,dirID,date,delete_date FROM Files WHERE fileID NOT IN (SELECT DISTINCT fileID from "
      "ScanFileList) AND backup_date < ? AND shareBytes=-1 ORDER BY fileID DESC;";
  const bool none = m.surveyed && !m.survey.unlisted;
  if (!none) indexScanList(m);
  DBStatement st(db, kQuery);
  if (!st.ok() || st.bindAll(m.retentionDate) != SQLITE_OK) {
    logMessage(nullptr, kLogDebug, "SQL error %d for statement [%s], reason [%s]", st.prepareResult(), kQuery,
               sqlText(db, "").c_str());
    return false;
  }
  logMessage(nullptr, kLogDebug, "2: DELETION SQL: %s", statementText(st).c_str());
  if (none) return true;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    if (!rows.empty() && rows.back().fileID == st.int64At(0)) continue;
    rows.push_back({st.int64At(0), st.int64At(1), st.int64At(2), st.int64At(3), st.int64At(4)});
  }
  if (rc != SQLITE_DONE) {
    logMessage(nullptr, kLogDebug, "SQL error %d for statement [%s], reason [%s]", rc, kQuery, sqlText(db, "").c_str());
    return false;
  }
  return true;
}

// Deletes the aged versions of one file; false when the DELETE failed (logged).
bool ageAway(Merge& m, const AgeingRow& row, DBStatement& del) {
  del.reset();
  if (const int rc = del.bindAll(row.fileID); rc != SQLITE_OK) {
    logMessage(nullptr, kLogDebug, "SQL error %d binding [%s]", rc, statementText(del).c_str());
    return false;
  }
  logMessage(nullptr, kLogDebug, "DELETION AGED: %s", statementText(del).c_str());
  std::string path;
  const bool named = getFileFullPathFSDB(m.s.catalogues, path, row.dirID, row.fileID) == 0;
  const CivilTime t = civilFromFileTime(row.date);
  if (!named)
    logMessage(nullptr, kLogDebug,
               "DELETION PROBLEM DELETING AGED VERSION OF FILE: date: [%04d/%02d/%02d %02d:%02d:%02d] SQL: [%s]",
               t.year, t.month, t.day, t.hour, t.minute, t.second, statementText(del).c_str());
  const int rc = del.step();
  if (rc != SQLITE_DONE) {
    logMessage(nullptr, kLogDebug, "SQL error %d for statement [%s], reason [%s]", rc, statementText(del).c_str(),
               sqlText(m.s.catalogues.fsDB.db, "").c_str());
    return false;
  }
  // The file counts once, whatever the number of its versions.
  ++m.s.run.agedFiles;
  if (named)
    logMessage(path.c_str(), kLogVault,
               "Found file \"%s\" in vault with modify date [%04d/%02d/%02d %02d:%02d:%02d] which was backed up more "
               "then %d days ago and it is no longer selected or has been deleted from local disk at least %d days "
               "ago, so will it age away (ID=%lld).",
               path.c_str(), t.year, t.month, t.day, t.hour, t.minute, t.second, m.s.config.retention,
               m.s.config.retention, ll(row.fileID));
  return true;
}

void applyAgeing(Merge& m, const std::vector<AgeingRow>& rows) {
  sqlite3* db = m.s.catalogues.fsDB.db;
  DBStatement trigger(db, "UPDATE Files SET delete_date=? WHERE fileID=? AND shareBytes=-1;");
  DBStatement del(db, "DELETE FROM Files WHERE fileID=? AND shareBytes=-1 AND delete_date!=0;");
  DBTransaction batch(m.s.catalogues.fsDB);
  uint64_t processed = 0;
  for (const AgeingRow& row : rows) {
    ++processed;
    mergeProgress(m.s, kMergeAgeing, processed, m.files, "scanning - processing deleted files (%0.2f%%)", true);
    if (processed % kCommitEvery == 0 && !mergeCommitted(m, batch.commitAndBegin(), 2)) return;
    if (row.deleteDate == 0) {
      trigger.reset();
      if (const int rc = trigger.bindAll(m.now, row.fileID); rc != SQLITE_OK) {
        mergeFailure(m, rc, 2, "UPDATE Files SET delete_date=? WHERE fileID=? AND shareBytes=-1;");
        return;
      }
      logMessage(nullptr, kLogDebug, "DELETION TRIGGER: %s", statementText(trigger).c_str());
      // The delete date starts the file's ageing: a row that did not take
      // it is a failed write, and the rows after it may have lost their
      // transaction.
      if (const int rc = trigger.step(); rc != SQLITE_DONE) {
        mergeFailure(m, rc, 2, "UPDATE Files SET delete_date=? WHERE fileID=? AND shareBytes=-1;");
        return;
      }
    } else if (row.deleteDate <= m.retentionDate && !ageAway(m, row, del)) {
      mergeFailure(m, sqlite3_errcode(m.s.catalogues.fsDB.db), 2,
                   "DELETE FROM Files WHERE fileID=? AND shareBytes=-1;");
      mergeCommitted(m, batch.commit(), 2);
      return;
    }
  }
  if (!mergeCommitted(m, batch.commit(), 2)) return;
  logMessage(nullptr, kLogDebug, "DELETION: No more deleted/de-selected files to age away");
}

// Phase 2: files the scan no longer sees get a delete date, and age away once
// that date is older than the retention date.
void ageDeletedFiles(Merge& m) {
  Settings& s = m.s;
  mergeStage(s, "scanning - checking for deleted files (please wait)");
  s.run.agedFiles = 0;
  m.now = mergeNow(s.run);
  m.retentionDate = m.now - static_cast<int64_t>(s.config.retention) * kFileTimeDay;
  const CivilTime r = civilFromFileTime(m.retentionDate);
  logMessage(nullptr, kLogDebug, "Checking for de-selected and deleted files");
  logMessage(nullptr, kLogDebug, "mergeFileSelectionsInFSDB curdate=%llu", ull(static_cast<uint64_t>(m.now)));
  logMessage(nullptr, kLogDebug, "retentionDays: %d", s.config.retention);
  logMessage(nullptr, kLogDebug,
             "mergeFileSelectionsInFSDB(preservedeleted:%d retention:%d) -- curDate: %llu startDate: %llu  "
             "[%04d/%02d/%02d %02d:%02d:%02d] difference: %llu)",
             s.config.preservedeleted, s.config.retention, ull(static_cast<uint64_t>(m.now)),
             ull(static_cast<uint64_t>(m.retentionDate)), r.year, r.month, r.day, r.hour, r.minute, r.second,
             ull(static_cast<uint64_t>(m.now - m.retentionDate)));
  clearReappeared(m);
  if (s.config.preservedeleted != 0 || s.config.retention == 0) return;
  if (s.run.scanIncomplete.load()) {
    logMessage(nullptr, kLogWarning,
               "Deleted files are not aged away after this scan: it could not reach every selection, so a file it "
               "did not see may still exist");
    return;
  }
  if (!m.ageingAllowed) return;
  logCivil(
      "Looking for versions of files in backup store(s) whose backup dates are older than %d days (i.e. backup "
      "dates before [%04d/%02d/%02d %02d:%02d:%02d]) and which are no longer selected or exist to age away",
      m.retentionDate, s.config.retention);
  std::vector<AgeingRow> rows;
  if (ageingCandidates(m, rows)) applyAgeing(m, rows);
}

// The scanned files to read again as the phase 3 statement names them: all
// of them for a forced full backup, else those the run marked.
constexpr const char* kReadAgainMarked = " AND t.fileID IN (SELECT fileID FROM temp.ReadAgain)";

// The run's marks, for the statement to join: false after a failure (logged
// and counted).
bool tableReadAgain(Merge& m) {
  sqlite3* db = m.s.catalogues.fsDB.db;
  static constexpr const char* kTable = "CREATE TEMP TABLE IF NOT EXISTS ReadAgain (fileID INTEGER PRIMARY KEY);";
  static constexpr const char* kMark = "INSERT OR IGNORE INTO temp.ReadAgain (fileID) VALUES (?);";
  int rc = execSQLRetryQuiet(db, kTable);
  if (rc == 0) rc = execSQLRetryQuiet(db, "DELETE FROM temp.ReadAgain;");
  DBStatement mark(db, kMark);
  if (rc == 0) rc = mark.ok() ? SQLITE_OK : mark.prepareResult();
  for (size_t i = 0; rc == SQLITE_OK && i < m.s.run.readAgainFiles.size(); ++i) {
    mark.reset();
    rc = mark.bindAll(m.s.run.readAgainFiles[i]);
    if (rc == SQLITE_OK) rc = mark.step() == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db);
  }
  if (rc == SQLITE_OK) return true;
  mergeFailure(m, rc, 3, kMark);
  return false;
}

// Phase 3: the files to read again (a forced full backup: every scanned one;
// else those the run marked, see RunState::readAgainFiles) that the scan
// found as a version records them get a version queued beside that one, with
// its size and modify date, as a new version of phase 4 would be. What is
// recorded stays restorable until the backup records the version read
// (which then takes its place) whenever the run ends; a file already
// queued is read anyway. false after a failure (logged and counted).
bool queueReadAgain(Merge& m, bool everyFile) {
  Settings& s = m.s;
  sqlite3* db = s.catalogues.fsDB.db;
  if (everyFile) {
    mergeStage(s, "scanning - triggering full (please wait 0)");
    logMessage(nullptr, kLogInfo, "scanning - triggering full (please wait 0)");
  }
  indexScanList(m);
  DBTransaction batch(s.catalogues.fsDB);
  if (!everyFile && !tableReadAgain(m)) return false;
  const std::string sql =
      std::string("INSERT INTO Files (fileID,shareBytes,inodeID,sumID,dirID,vssID,bytes,date,compress,efs_encrypted,"
                  "permission,delete_date) SELECT t.fileID,-1,0,0,t.parentID,t.vssID,f.bytes,f.date,t.compress,"
                  "t.efs_encrypted,t.permission,0 FROM ScanFileList t JOIN Files f ON f.fileID=t.fileID AND "
                  "f.bytes=t.bytes AND ") +
      (m.fuzzy ? "(f.date>>11)=(t.date>>11)" : "f.date=t.date") +
      " WHERE f.inodeID!=0 AND NOT EXISTS (SELECT 1 FROM Files q WHERE q.fileID=t.fileID AND q.inodeID=0)" +
      (everyFile ? "" : kReadAgainMarked) + " GROUP BY t.fileID;";
  DBStatement queue(db, sql.c_str());
  int rc = batch.beginResult() != 0 ? batch.beginResult() : queue.ok() ? queue.step() : queue.prepareResult();
  if (rc == SQLITE_DONE) rc = SQLITE_OK;
  const int64_t queued = rc == SQLITE_OK ? sqlite3_changes64(db) : 0;
  queue.finalize();
  if (rc == SQLITE_OK) rc = batch.commit();
  if (!everyFile) (void)execSQLRetryQuiet(db, "DROP TABLE IF EXISTS temp.ReadAgain;");
  if (rc != SQLITE_OK) {
    mergeFailure(m, rc, 3, sql.c_str());
    return false;
  }
  logMessage(nullptr, kLogDebug, "READ AGAIN: %lld versions queued beside the recorded ones [ %s ]",
             static_cast<long long>(queued), sql.c_str());
  return true;
}

// The path of a scanned file, for a line: the list names its folder by
// parentID only. The file's name alone when the folder cannot be read.
std::string scannedPath(Merge& m, const DBStatement& row) {
  std::string path;
  if (getFileFullPathFSDB(m.s.catalogues, path, row.int64At(8), row.int64At(0)) != 0) path = row.textAt(7);
  return path;
}

// Binds and inserts one new version; a failure is counted and logged with
// its stage (1 to 12 a binding, 13 the step).
void internalInsertFileInFSDB(Merge& m, const DBStatement& row, DBStatement& insert) {
  const int64_t fileID = row.int64At(0);
  const int64_t values[12] = {
      fileID,       -1,           0, 0, row.int64At(8), row.int64At(1), row.int64At(2), row.int64At(3),
      row.intAt(4), row.intAt(5), row.int64At(9), 0};
  int stage = 0;
  for (int i = 0; i < 12 && stage == 0; ++i)
    if (insert.bind(i + 1, values[i]) != SQLITE_OK) stage = i + 1;
  if (stage == 0 && insert.step() != SQLITE_DONE) stage = 13;
  if (stage != 0) {
    ++m.errors;
    const int code = sqlite3_errcode(m.s.catalogues.fsDB.db);  // before the path's lookup sets its own
    logMessage(nullptr, kLogDebug, "ERROR - internalInsertFileInFSDB() [%s] [%lld] sc[%d] sql[%d]",
               scannedPath(m, row).c_str(), ll(fileID), stage, code);
  }
  insert.reset();
}

// The count of scanned files without a matching version, or -1 when the
// count failed.
int64_t unmatchedScannedFiles(Merge& m) {
  if (m.surveyed)
    return std::count_if(m.list.rows.begin(), m.list.rows.end(), [](const ScannedRow& t) { return !t.matched; });
  indexScanList(m);
  return queryCount(m.s.catalogues.fsDB.db,
                    m.fuzzy ? "SELECT COUNT(*) FROM ScanFileList t WHERE NOT EXISTS (SELECT 1 FROM Files f WHERE "
                              "f.fileID=t.fileID AND f.bytes=t.bytes AND (f.date>>11)=(t.date>>11));"
                            : "SELECT COUNT(*) FROM ScanFileList t WHERE NOT EXISTS (SELECT 1 FROM Files f WHERE "
                              "f.fileID=t.fileID AND f.bytes=t.bytes AND f.date=t.date);");
}

// Whether phase 4 adds enough versions that building the indexes afresh
// afterwards costs less than keeping them up to date row by row. An
// unchanged re-scan adds none and keeps them: rebuilding every index of a
// large catalogue for nothing cost most of such a merge. Unknown counts
// choose the rebuild, as every merge did before.
bool bulkInsertAhead(Merge& m, int64_t added) {
  const int64_t stored = queryCount(m.s.catalogues.fsDB.db, "SELECT COUNT(*) FROM Files;");
  if (stored < 0 || added < 0) return true;
  return added > 0 && added * 4 >= stored;
}

// The scanned files that match no stored version (same size, and the same
// date, or the same above bit 11 for fuzzy dates), by dirID: the rows of the
// new versions, as the end of a SELECT.
std::string newVersionsSource(bool fuzzy) {
  return std::string(
             "FROM ScanFileList WHERE fileID NOT IN (SELECT t.fileID FROM Files f JOIN ScanFileList t WHERE "
             "f.fileID=t.fileID AND f.bytes=t.bytes AND ") +
         (fuzzy ? "(f.date>>11)=(t.date>>11)" : "f.date=t.date") + ") ORDER BY dirID;";
}

// The new versions of phase 4 in one statement: the rows, their values and
// their order (by dirID) are those the row loop of insertNewVersions makes,
// without a round trip per row. False when the statement failed: SQLite undid
// every row it had inserted, and the loop runs instead, reporting each row it
// cannot insert on its own.
bool insertNewVersionsAtOnce(Merge& m) {
  const std::string sql =
      "INSERT INTO Files (fileID,shareBytes,inodeID,sumID,dirID,vssID,bytes,date,compress,efs_encrypted,permission,"
      "delete_date) SELECT fileID,-1,0,0,parentID,vssID,bytes,date,compress,efs_encrypted,permission,0 " +
      newVersionsSource(m.fuzzy);
  DBHandle& h = m.s.catalogues.fsDB;
  mergeStage(m.s, "scanning - flagging new/changed files (0.00%)");
  DBTransaction batch(h);
  if (batch.beginResult() != 0) return false;
  DBStatement insert(h.db, sql.c_str());
  if (!insert.ok() || insert.step() != SQLITE_DONE) {
    logMessage(nullptr, kLogDebug, "merge: new versions inserted one by one after [%s]",
               sqlText(h.db, "no message").c_str());
    return false;  // the transaction rolls back with batch
  }
  const int64_t count = sqlite3_changes64(h.db);
  insert.finalize();
  (void)mergeCommitted(m, batch.commit(), 4);  // a failure is logged and counted there
  logMessage(nullptr, -kLogDebug, "merge insert end, count = %lld", ll(count));
  return true;
}

// Phase 4: every scanned file that matches no stored version (same size and
// date) gets a new version queued for the backup.
void insertNewVersions(Merge& m) {
  Settings& s = m.s;
  sqlite3* db = s.catalogues.fsDB.db;
  mergeStage(s, "scanning - comparing " + std::to_string(m.files) + " files to backup history (please be patient)");
  // Only Files takes rows here: the Dirs indexes stay as they are. The list
  // holds one row per file (phase 1), so a count of 0 means that no row
  // below would be inserted.
  const int64_t added = unmatchedScannedFiles(m);
  if (added == 0) return;
  indexScanList(m);
  if (bulkInsertAhead(m, added)) {
    reportIndexChange(s.catalogues.fsDB, dropFilesIndexes(s.catalogues.fsDB));
    m.indexesDropped = true;
  }
  if (insertNewVersionsAtOnce(m)) return;
  const std::string source = "SELECT fileID,vssID,bytes,date,compress,efs_encrypted,dir,name,parentID,permission " +
                             newVersionsSource(m.fuzzy);
  const char* query = source.c_str();
  static constexpr const char* kInsert =
      "INSERT INTO Files (fileID,shareBytes,inodeID,sumID,dirID,vssID,bytes,date,compress,efs_encrypted,permission,"
      "delete_date) values (?,?,?,?,?,?,?,?,?,?,?,?);";
  DBTransaction batch(s.catalogues.fsDB);
  DBStatement rows(db, query);
  DBStatement insert(db, kInsert);
  if (!rows.ok() || !insert.ok()) {
    if (rows.ok())
      mergeFailure(m, insert.prepareResult(), 4, kInsert);
    else
      mergeFailure(m, rows.prepareResult(), 3, query);
    return;
  }
  logMessage(nullptr, -kLogDebug, "merge loop begin");
  uint64_t count = 0;
  int rc;
  while ((rc = rows.step()) == SQLITE_ROW) {
    if (count == 0) mergeStage(s, "scanning - flagging new/changed files (0.00%)");
    if (++count % kCommitEvery == 0 && !mergeCommitted(m, batch.commitAndBegin(), 4)) return;
    const std::string sent =
        mergeProgress(s, kMergeNewFiles, count, m.files, "scanning - flagging new/changed files (%0.2f%%)", false);
    if (!sent.empty()) logMessage(nullptr, kLogInfo, "%s", sent.c_str());
    internalInsertFileInFSDB(m, rows, insert);
  }
  logMessage(nullptr, -kLogDebug, "merge loop end, count = %llu", ull(count));
  if (rc != SQLITE_DONE) mergeFailure(m, sqlite3_errcode(db), 3, query);
  rows.finalize();
  insert.finalize();
  (void)mergeCommitted(m, batch.commit(), 4);  // a failure is logged and counted there
}

// Phase 5: the indexes back in place and the catalogue written back.
void reindex(Merge& m) {
  mergeStage(m.s, "scanning - flagging new/changed files (100%)");
  logMessage(nullptr, kLogDebug, "re-index begin");
  mergeStage(m.s, "scanning - re-indexing");
  reportIndexChange(m.s.catalogues.fsDB, createDirsIndexes(m.s.catalogues.fsDB));
  // The backup that follows a bulk insert sets all but the recording index
  // aside at once and makes them when it is done: making them here too would
  // be work thrown away.
  if (m.indexesDropped && m.s.run.scanForBackup)
    reportIndexChange(m.s.catalogues.fsDB, createRecordingFilesIndex(m.s.catalogues.fsDB));
  else
    reportIndexChange(m.s.catalogues.fsDB, createFilesIndexes(m.s.catalogues.fsDB));
  logMessage(nullptr, kLogDebug, "re-index end");
}

}  // namespace

uint64_t mergeFileSelectionsInFSDB(Settings& s, uint64_t& errors, uint64_t estimatedFiles) {
  s.run.agedFiles = 0;
  Merge m{s, errors};
  m.fuzzy = s.config.fuzzydates != 0;
  auto guard = lockDB(s.catalogues.fsDB);
  try {
    {
      const StepTimer timer("merge: dedupe and count");
      dedupeAndCount(m, estimatedFiles);
    }
    {
      const StepTimer timer("merge: queued");
      dropStaleQueued(m);
    }
    {
      const StepTimer timer("merge: permissions");
      refreshPermissions(m);
    }
    {
      const StepTimer timer("merge: deleted files");
      ageDeletedFiles(m);
    }
    {
      const StepTimer timer("merge: new versions");
      // A failed forced full goes straight to the clean-up; a failure to
      // queue the marked files leaves them to the next run's checks.
      if (s.run.forceFullBackup.load() == 0) {
        if (!s.run.readAgainFiles.empty()) (void)queueReadAgain(m, false);
        insertNewVersions(m);
      } else if (queueReadAgain(m, true)) {
        insertNewVersions(m);
      }
      s.run.readAgainFiles.clear();
    }
    const StepTimer timer("merge: indexes");
    reindex(m);
  } catch (const std::bad_alloc&) {
    logMessage(nullptr, kLogFatal, "Ran out of memory(1) in mergeFileSelectionsInFSDB()");
    ++errors;
  }
  if (saveMemoryDB(s.catalogues.fsDB) != 0) ++errors;  // logged as an Error by the write-back
  return errors;
}

uint64_t agedVersionCount(const RunState& run) { return run.agedFiles.load(); }

}  // namespace vorn
