#include "engine/runs/backup/selection_check.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/catalogue/fs_db_lookups.h"
#include "engine/foundation/config/settings.h"
#include "engine/foundation/log/error_text.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/summaries.h"
#include "platform/fs/create_file.h"
#include "platform/errors.h"
#include "platform/fs/file_access.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

constexpr int kStatementFailed = -6;

// The files the scan before the check selected (keepSelectedFilesFSDB):
// versions that the catalogue keeps of files deleted or no longer selected
// are history, not files the backup would read.
constexpr const char* kCountFiles =
    "SELECT COUNT(DISTINCT fileID) FROM Files WHERE fileID IN (SELECT fileID FROM temp.SelectedFiles);";
// A file with several versions is one file to check: its newest version.
constexpr const char* kListFiles =
    "SELECT fileID,dirID,bytes FROM Files WHERE rowid IN (SELECT MAX(rowid) FROM Files WHERE fileID IN (SELECT "
    "fileID FROM temp.SelectedFiles) GROUP BY fileID) ORDER BY dirID;";

struct CheckCounts {
  uint64_t total = 0, readable = 0, unreadable = 0, readableBytes = 0, bytes = 0;
  bool statementFailed = false;
  std::string lastPath;
};

bool stopped(const Settings& s) { return s.run.cancelFlag.load() != 0 || s.run.fatalFlag.load() != 0; }

void setStage(Settings& s, const RunStatusSink& sink, const char* stage) {
  if (sink.sessionStage) sink.sessionStage(s, stage, 0);
  (void)saveMemoryDB(s.catalogues.statusDB);  // a failure is an Error there
}

bool prepared(DBStatement& st, CheckCounts& c, sqlite3* db, const char* sql) {
  if (st.ok()) return true;
  logMessage(nullptr, kLogFatal,
             "Internal error (SQL %d %d) encountered in fs.db when scanning up files, statement[%s]",
             sqlite3_errcode(db), kStatementFailed, sql);
  c.statementFailed = true;
  return false;
}

// Says why a file the account may not use cannot be opened either (an open
// that succeeds after all is closed at once).
void explainDenied(const std::string& path, uint32_t denied) {
  platform::FileHandle h =
      platform::VORNCreateFile(path, platform::kGenericRead, platform::kFileShareRead, platform::kOpenExisting, false);
  if (h.valid()) return;
  const uint32_t code = platform::getLastError() != 0 ? platform::getLastError() : denied;
  logFileOpenError("checkFile", code, 0, path, "backup");
}

// One catalogue file: readable, unreadable, or gone (the total shrinks).
void checkOne(Settings& s, const DBStatement& row, CheckCounts& c) {
  std::string path;
  if (getFileFullPathFSDB(s.catalogues, path, row.int64At(1), row.int64At(0)) != 0) {
    ++c.unreadable;
    return;
  }
  if (!platform::pathExists(path)) {
    if (c.total > 0) --c.total;
    return;
  }
  c.bytes += static_cast<uint64_t>(row.int64At(2));
  const uint32_t denied = platform::checkFileAccess(path, s.config.archive != 0);
  if (denied == 0) {
    ++c.readable;
    c.readableBytes += static_cast<uint64_t>(row.int64At(2));
  } else {
    ++c.unreadable;
    explainDenied(path, denied);
  }
  c.lastPath = path;
  const RunStatusSink& sink = s.run.sinks.runStatus;
  if (sink.permissions) sink.permissions(s, path, c.readable + c.unreadable, c.total, c.unreadable, false);
}

}  // namespace

int checkSelectedFiles(Settings& s, SelectionCheckTotals* totals) {
  const auto start = std::chrono::steady_clock::now();
  const RunStatusSink& sink = s.run.sinks.runStatus;
  CheckCounts c;
  sqlite3* db = s.catalogues.fsDB.db;
  setStage(s, sink, "counting selected files");
  // A run stopped during its scan selected nothing to check.
  if (!stopped(s)) {
    DBStatement count(db, kCountFiles);
    if (prepared(count, c, db, kCountFiles) && count.step() == SQLITE_ROW)
      c.total = static_cast<uint64_t>(count.int64At(0));
  }
  setStage(s, sink, "verifying file permissions");
  if (!stopped(s)) {
    DBStatement rows(db, kListFiles);
    if (prepared(rows, c, db, kListFiles))
      while (!stopped(s) && rows.step() == SQLITE_ROW) checkOne(s, rows, c);
  }
  (void)execSQLRetry(s.catalogues.fsDB,
                     "DROP TABLE IF EXISTS temp.SelectedFiles;");  // the connection's own: it goes with it
  if (sink.permissions) sink.permissions(s, c.lastPath, c.readable + c.unreadable, c.total, c.unreadable, true);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  logMessage(nullptr, kLogDebug, "checkSelectedFiles: %llu readable files (%s), %llu unreadable, %0.3f seconds",
             static_cast<unsigned long long>(c.readable), formatByteSize(s.config, c.readableBytes).c_str(),
             static_cast<unsigned long long>(c.unreadable), seconds);
  logUnreadableFiles(s.config, kLogScan, static_cast<int64_t>(c.unreadable));
  if (totals != nullptr) *totals = {c.readable + c.unreadable, c.bytes};
  if (c.unreadable != 0) return static_cast<int>(c.unreadable);
  return c.statementFailed ? kStatementFailed : 0;
}

}  // namespace vorn
