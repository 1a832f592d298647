// Retention: the two ageing rules on fs.db, the status.db prune, and the
// order of the whole step. The roll-up of the vaults is in
// retention_rollup.cpp.
#include "platform/result_codes.h"
#include "engine/vaults/upkeep/retention/retention.h"

#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/catalogue/fs_db_lookups.h"
#include "engine/foundation/catalogue/fs_db_merge.h"
#include "engine/foundation/catalogue/rebuild/verified_open.h"
#include "engine/foundation/log/caught_exception.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/time/clock.h"
#include "engine/foundation/time/file_time.h"
#include "engine/vaults/upkeep/housekeeping_sink.h"
#include "engine/vaults/upkeep/retention/retention_internal.h"
#include "engine/vaults/upkeep/accounting/storage_accounting.h"
#include "engine/vaults/slots/vault_slots.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

constexpr int64_t kFileTimeDay = 864000000000;

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// The cut-off in the time base of the catalogue's dates (local standard
// time), and as status.db's session texts hold it (UTC, "YYYY-MM-DD
// hh:mm:ss"). A version or session exactly at the cut-off is not older.
int64_t retentionCutoff(int64_t nowUtc, int days) {
  return toLocalFileTime(nowUtc) - static_cast<int64_t>(days) * kFileTimeDay;
}

std::string retentionCutoffText(int64_t nowUtc, int days) {
  const CivilTime t = civilFromFileTime(nowUtc - static_cast<int64_t>(days) * kFileTimeDay);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return text;
}

struct Retention {
  Settings& s;
  int64_t cutoff = 0;
  CivilTime cut{};
  uint64_t aged = 0;
};

// A version to age away: its row, and what its Vault line names.
struct AgedVersion {
  int64_t rowid, fileID, dirID, date, shareBytes;
};

int logSQLFailure(sqlite3* db, const char* sql, int code) {
  logMessage(nullptr, kLogDebug, "SQL error %d for statement [%s], reason [%s]", sqlite3_errcode(db), sql,
             sqlite3_errmsg(db));
  return code;
}

void agedLine(Retention& r, const AgedVersion& v, const char* format) {
  std::string path;
  if (getFileFullPathFSDB(r.s.catalogues, path, v.dirID, v.fileID) != 0) return;
  const CivilTime t = civilFromFileTime(v.date);
  logMessage(nullptr, kLogVault, format, path.c_str(), t.year, t.month, t.day, t.hour, t.minute, t.second,
             r.s.config.retention);
}

// Deletes the versions by their own rows (never by file and date: two
// versions may share a date), in one transaction. 0, or failed.
int deleteVersions(Retention& r, const std::vector<AgedVersion>& versions, const char* debugLine, int failed) {
  static constexpr const char* kDelete = "DELETE FROM Files WHERE rowid=?;";
  DBTransaction tx(r.s.catalogues.fsDB);
  if (tx.beginResult() != 0) return logSQLFailure(r.s.catalogues.fsDB.db, "BEGIN;", failed);
  DBStatement st(r.s.catalogues.fsDB.db, kDelete);
  if (!st.ok()) return logSQLFailure(r.s.catalogues.fsDB.db, kDelete, failed);
  for (const AgedVersion& v : versions) {
    st.reset();
    if (st.bindAll(v.rowid) != SQLITE_OK || st.step() != SQLITE_DONE)
      return logSQLFailure(r.s.catalogues.fsDB.db, kDelete, failed);
    logMessage(nullptr, kLogDebug, debugLine, static_cast<long long>(v.rowid));
    ++r.aged;
    retentionStatus(r.s);
  }
  return tx.commit() == 0 ? 0 : logSQLFailure(r.s.catalogues.fsDB.db, "END;", failed);
}

// Rows of a walk; prepareFailed / stepFailed when it cannot run.
int walkVersions(Retention& r, const char* sql, int64_t bound, int prepareFailed, int stepFailed,
                 std::vector<AgedVersion>& rows, std::vector<int64_t>* backupDates) {
  auto guard = lockDB(r.s.catalogues.fsDB);
  DBStatement st(r.s.catalogues.fsDB.db, sql);
  if (!st.ok() || st.bindAll(bound) != SQLITE_OK) return logSQLFailure(r.s.catalogues.fsDB.db, sql, prepareFailed);
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    rows.push_back({st.int64At(0), st.int64At(1), st.int64At(2), st.int64At(3), st.int64At(4)});
    if (backupDates) backupDates->push_back(st.int64At(5));
  }
  return rc == SQLITE_DONE ? 0 : logSQLFailure(r.s.catalogues.fsDB.db, sql, stepFailed);
}

// Was any stored version backed up before the cut-off? Only then can the
// walk below, which sorts the versions of the whole catalogue, find one to
// age: a run where nothing has grown old costs one pass over an index. A
// check that fails answers yes.
bool anyStoredBefore(Retention& r) {
  static constexpr const char* kAny =
      "SELECT EXISTS (SELECT 1 FROM Files WHERE backup_date < ?1 AND inodeID!=0);";
  auto guard = lockDB(r.s.catalogues.fsDB);
  DBStatement st(r.s.catalogues.fsDB.db, kAny);
  return !st.ok() || st.bindAll(r.cutoff) != SQLITE_OK || st.step() != SQLITE_ROW || st.int64At(0) != 0;
}

// Versions not stored (inodeID 0: queued, or flagged by the self-healing
// checks) are no versions to keep or to count: the next scan replaces them.
int ageByDate(Retention& r) {
  static constexpr const char* kWalk =
      "SELECT rowid,fileID,dirID,date,shareBytes,backup_date FROM Files WHERE fileID IN (SELECT DISTINCT fileID "
      "FROM Files WHERE backup_date < ?1 AND inodeID!=0) AND shareBytes<0 AND inodeID!=0 ORDER BY fileID,"
      "backup_date DESC,rowid DESC;";
  housekeepingStage(r.s, "retention - by date");
  logMessage(nullptr, kLogVault,
             agedVersionCount(r.s.run) != 0
                 ? "Applying retention policy (looking for additional versions of files to delete from storage vaults)"
                 : "Applying retention policy (looking for old versions of files to delete from storage vaults)");
  logMessage(nullptr, kLogDebug,
             "Looking for versions of files in backup store(s) whose backup dates are older than %d days (i.e. backup "
             "dates before [%04d/%02d/%02d %02d:%02d:%02d]) to age away",
             r.s.config.retention, r.cut.year, r.cut.month, r.cut.day, r.cut.hour, r.cut.minute, r.cut.second);
  std::vector<AgedVersion> rows, aged;
  std::vector<int64_t> backupDates;
  if (anyStoredBefore(r))
    if (const int rc = walkVersions(r, kWalk, r.cutoff, -3, -1, rows, &backupDates); rc != 0) return rc;
  for (size_t i = 0; i < rows.size(); ++i) {
    const bool newerBeforeCutoff = i > 0 && rows[i - 1].fileID == rows[i].fileID && backupDates[i - 1] < r.cutoff;
    const bool deselected = rows[i].shareBytes == -2;
    if (!deselected && !(backupDates[i] < r.cutoff && newerBeforeCutoff)) continue;
    agedLine(r, rows[i],
             deselected ? "\"%s\" with modify date [%04d/%02d/%02d %02d:%02d:%02d] is being aged away as it was backed "
                          "up more then %d days ago and is no longer selected."
                        : "\"%s\" with modify date [%04d/%02d/%02d %02d:%02d:%02d] is being aged away as it was backed "
                          "up more then %d days ago and newer versions are retained.");
    aged.push_back(rows[i]);
  }
  const uint64_t before = r.aged;
  if (const int rc = deleteVersions(r, aged, "DELETE AGED: rowid %lld", -2); rc != 0) return rc;
  const uint64_t n = r.aged - before;
  logMessage(nullptr, kLogDebug,
             n == 1 ? "%llu version of a file will be aged away whose backup date was older than %d days (i.e. backup "
                      "date before [%04d/%02d/%02d %02d:%02d:%02d])"
                    : "%llu versions of files will be aged away whose backup dates were older than %d days (i.e. "
                      "backup dates before [%04d/%02d/%02d %02d:%02d:%02d])",
             ull(n), r.s.config.retention, r.cut.year, r.cut.month, r.cut.day, r.cut.hour, r.cut.minute, r.cut.second);
  return 0;
}

constexpr const char* kCompact = "VACUUM;";

// One prune statement under the handle's lock, which the status writers
// take too. Nothing that writes status (a log line, the retention stage) runs
// while it is held: the writers take their own lock first.

int pruneStep(DBHandle& h, const std::string& sql, const std::string* bound, std::string& error) {
  auto guard = lockDB(h);
  // The compaction runs outside any transaction: the status rows of the
  // steps before it may have opened a group of commits.
  // A failed commit is logged; the compaction then fails inside the open
  // group and says so.
  if (sql == kCompact) (void)commitGroup(h);
  int rc;
  if (bound != nullptr) {
    DBStatement st(h.db, sql);
    rc = !st.ok() ? st.prepareResult() : st.bindAll(*bound) != SQLITE_OK ? SQLITE_MISUSE : st.step();
    if (rc == SQLITE_DONE) rc = 0;
  } else {
    rc = execSQLRetryQuiet(h.db, sql);
  }
  if (rc != 0) error = sqlite3_errmsg(h.db);
  return rc;
}

// Sessions that started before the cut-off leave status.db with their rows,
// then the file is compacted. The first failure ends retention.
int pruneSessions(Retention& r, const std::string& cutoffText) {
  static constexpr std::array<const char*, 9> kTables{"Message", "Backup", "Restore", "Storage", "Share",
                                                      "Selections", "Scan", "Permissions", "Throughput"};
  DBHandle& h = r.s.catalogues.statusDB;
  if (h.db == nullptr) return 0;
  std::vector<std::string> steps{"DELETE FROM Session WHERE startdate < ?;"};
  for (const char* table : kTables)
    steps.push_back(std::string("DELETE FROM ") + table + " WHERE sessionID NOT IN (select sessionID FROM Session);");
  steps.push_back(kCompact);
  for (size_t i = 0; i < steps.size(); ++i) {
    std::string error;
    const int rc = pruneStep(h, steps[i], i == 0 ? &cutoffText : nullptr, error);
    if (rc != 0) {
      logMessage(nullptr, kLogDebug, "SQL error %d for statement [%s], reason [%s]", rc, steps[i].c_str(),
                 error.c_str());
      if (i + 1 == steps.size())
        logMessage(nullptr, kLogError,
                   "Internal error %d encountered, skipping retention, please contact technical support", rc);
      return -5 - static_cast<int>(i);
    }
    retentionStatus(r.s);
  }
  return 0;
}

int ageByCount(Retention& r, bool dateStepRan) {
  static constexpr const char* kWalk =
      "SELECT rowid,fileID,dirID,date,shareBytes FROM Files WHERE shareBytes=-1 AND inodeID!=0 AND fileID IN "
      "(SELECT fileID FROM Files GROUP BY fileID HAVING COUNT(fileID) > ?1) ORDER BY fileID,date DESC,"
      "backup_date DESC,rowid DESC;";
  const unsigned limit = static_cast<unsigned>(r.s.config.versions);
  if (!dateStepRan) {
    housekeepingStage(r.s, "retention - by version");
    logLineBreak();
    logMessage(nullptr, kLogVault,
               "Applying retention policies (looking for old versions of files to delete from storage vaults)");
  }
  logMessage(nullptr, kLogDebug, "Looking for files in backup store(s) with more than %u versions to age away", limit);
  std::vector<AgedVersion> rows, aged;
  if (const int rc = walkVersions(r, kWalk, limit, -6, -4, rows, nullptr); rc != 0) return rc;
  size_t rank = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    rank = i > 0 && rows[i - 1].fileID == rows[i].fileID ? rank + 1 : 0;
    if (rank < limit) continue;
    std::string path;
    if (getFileFullPathFSDB(r.s.catalogues, path, rows[i].dirID, rows[i].fileID) == 0) {
      const CivilTime t = civilFromFileTime(rows[i].date);
      logMessage(nullptr, kLogVault,
                 "\"%s\" with modify date [%04d/%02d/%02d %02d:%02d:%02d] is being aged away as there are %d newer "
                 "versions of this file being retained.",
                 path.c_str(), t.year, t.month, t.day, t.hour, t.minute, t.second, r.s.config.versions);
    }
    aged.push_back(rows[i]);
  }
  const uint64_t before = r.aged;
  if (const int rc = deleteVersions(r, aged, "DELETE VERSION: rowid %lld", -5); rc != 0) return rc;
  const uint64_t n = r.aged - before;
  logMessage(nullptr, kLogDebug,
             n == 1 ? "%llu version of a file will be aged away because the %u maximum versions of any file limit was "
                      "exceeded"
                    : "%llu versions of files will be aged away because the %u maximum versions of any file limit "
                      "was exceeded",
             ull(n), limit);
  return 0;
}

void summarize(Retention& r, uint64_t blocks, int vaults) {
  logMessage(nullptr, kLogDebug, "summarizing");
  const uint64_t c = agedVersionCount(r.s.run) + r.aged;
  if (c == 1)
    logMessage(nullptr, kLogVault,
               "1 old version of a file (%llu blocks in total in all %d storage vault(s)) has been aged away due to "
               "specified retention policies",
               ull(blocks), vaults);
  else if (c > 1)
    logMessage(nullptr, kLogVault,
               "%llu old versions of files (%llu blocks in total in all %d storage vault(s)) have been aged away due "
               "to specified retention policies",
               ull(c), ull(blocks), vaults);
  else if (r.s.config.retention > 0 || r.s.config.versions > 0)
    logMessage(nullptr, kLogVault, "No versions of files were found which need to be aged away");
  else
    logMessage(nullptr, kLogWarning,
               "No retention policies have been specified, every version of every file backed up is being retained.");
}

void saveVaultDBs(Settings& s) {
  for (int slot = 0; slot < kVaultSlots; ++slot)
    if (vault_slot_in_use(s, slot))
      (void)saveMemoryDB(s.catalogues.vaultDB[static_cast<size_t>(slot)]);  // an Error there
}

// Ageing, prune and roll-up; fs.db may be closed when it returns.
int retentionSteps(Retention& r, int64_t nowUtc, const std::string& fsPath) {
  int rc = 0;
  if (r.s.config.retention > 0) {
    rc = ageByDate(r);
    if (rc == 0) rc = pruneSessions(r, retentionCutoffText(nowUtc, r.s.config.retention));
    if (rc != 0) return rc;
  }
  if (r.s.config.versions > 0)
    if ((rc = ageByCount(r, r.s.config.retention > 0)) != 0) return rc;
  // The vaults attach fs.db: it is written back first. One that cannot be
  // written back would show the vaults an older catalogue, so nothing is
  // rolled up then; closing it would lose the copy in memory.
  if (saveMemoryDB(r.s.catalogues.fsDB) != 0 || closeDB(r.s.catalogues.fsDB) != 0) {
    logMessage(nullptr, kLogError, "Cannot save fs.db before the roll-up of the storage vaults; none is rolled up");
    return -7;
  }
  uint64_t blocks = 0;
  int vaults = 0;
  rc = rollUpVaults(r.s, fsPath, blocks, vaults);
  if (rc >= 0) summarize(r, blocks, vaults);
  return rc;
}

}  // namespace

int apply_retention(Settings& s) {
  if (const auto& legacyRecord = s.run.sinks.retention.legacyRecord) legacyRecord(s);
  const std::string fsPath = s.catalogues.fsDB.path.empty() ? platform::joinPath(s.config.path, "fs.db") : s.catalogues.fsDB.path;
  Retention r{s};
  int rc = 0;
  try {
    saveVaultDBs(s);
    (void)saveMemoryDB(s.catalogues.fsDB);  // a failure is an Error there
    logMessage(nullptr, kLogDebug, "retentionDays: %d", s.config.retention);
    const int64_t nowUtc = clockNowUtc(s.run.clock);
    const int64_t now = toLocalFileTime(nowUtc);
    r.cutoff = retentionCutoff(nowUtc, s.config.retention);
    r.cut = civilFromFileTime(r.cutoff);
    logMessage(nullptr, kLogDebug,
               "RETENTION curDate: %llu start_date: %llu  diff: %llu  start_date: [%04d/%02d/%02d %02d:%02d:%02d]))",
               ull(static_cast<uint64_t>(now)), ull(static_cast<uint64_t>(r.cutoff)),
               ull(static_cast<uint64_t>(now - r.cutoff)), r.cut.year, r.cut.month, r.cut.day, r.cut.hour,
               r.cut.minute, r.cut.second);
    logMessage(nullptr, kLogDebug, "Retention 2");
    rc = retentionSteps(r, nowUtc, fsPath);
  } catch (...) {
    logCaughtException("apply_retention");
    rc = platform::code(platform::Result::Exception);
  }
  retentionStatus(s);
  if (s.catalogues.fsDB.db == nullptr &&
      openFSDBVerified(s.run, fsPath, s.catalogues.fsDB, s.config.dbjournal, s.config.conservememory != 0) != 0)
    logMessage(nullptr, kLogError, "Could not open the catalogue [%s] again after the retention", fsPath.c_str());
  saveVaultDBs(s);
  retentionStatus(s);
  logMessage(nullptr, kLogDebug, "calculating storage");
  (void)storage_summary(s, true, true, false, true, false, false);  // a report: retention's result is rc
  logMessage(nullptr, kLogDebug, "done_retention:");
  return rc;
}

}  // namespace vorn
