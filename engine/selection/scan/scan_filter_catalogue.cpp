/*
 * Binds the pattern steps' callbacks to the fs.db catalogue of one settings record. Listings go
 * through visitRows and updates by id through runIds, both under the fsDB lock; path lookups and
 * unselecting are handed to the catalogue's own functions. The callbacks hold the record by
 * reference, so it must outlive the returned object. Where a callback runs SQL here, 0 means
 * success and anything else is the SQLite code.
 */
#include "engine/selection/scan/scan_filter_catalogue.h"

#include <sqlite3.h>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/catalogue/fs_db_lookups.h"
#include "engine/foundation/catalogue/fs_db_scan_rows.h"

namespace vorn {

namespace {

// Reads every (fileID, dirID) row of the query first and visits them after
// the statement is gone: the visitor writes to the same catalogue.
int visitRows(Settings& s, const char* sql, const std::function<bool(int64_t, int64_t)>& visit) {
  std::vector<std::pair<int64_t, int64_t>> rows;
  {
    // The block ends the lock along with the statement, so a visitor calling markUncompressed,
    // which locks again, does not run under this guard.
    auto guard = lockDB(s.catalogues.fsDB);
    DBStatement st(s.catalogues.fsDB.db, sql);
    if (!st.ok()) return st.prepareResult();
    int rc = SQLITE_ROW;
    while ((rc = st.step()) == SQLITE_ROW) rows.emplace_back(st.int64At(0), st.int64At(1));
    // A read that fails midway returns before the first visit: the visitor gets the full list or
    // nothing.
    if (rc != SQLITE_DONE) return rc;
  }
  // A visitor that returns false ends the loop, yet the result is still 0. A row deleted by an
  // earlier visit is still visited.
  for (const auto& [fileID, dirID] : rows)
    if (!visit(fileID, dirID)) break;
  return 0;
}

// a binds to the first placeholder and b to the second, so the argument order follows each
// statement's text.
int runIds(Settings& s, const char* sql, int64_t a, int64_t b) {
  auto guard = lockDB(s.catalogues.fsDB);
  DBStatement st(s.catalogues.fsDB.db, sql);
  int rc = st.ok() ? st.bindAll(a, b) : st.prepareResult();
  if (rc == SQLITE_OK) rc = st.step();
  // A statement that matches no row also ends in SQLITE_DONE and counts as success.
  return rc == SQLITE_DONE ? 0 : rc;
}

}  // namespace

FilterCatalogue fsdbFilterCatalogue(Settings& s) {
  FilterCatalogue c;
  c.countQueued = [&s](uint64_t& count) {
    auto guard = lockDB(s.catalogues.fsDB);
    DBStatement st(s.catalogues.fsDB.db, "SELECT COUNT(fileID) FROM Files WHERE inodeID=0;");
    if (!st.ok()) return st.prepareResult();
    const int rc = st.step();
    if (rc != SQLITE_ROW) return rc;
    // count is written only here; on failure the caller's value stays as it was.
    count = static_cast<uint64_t>(st.int64At(0));
    return 0;
  };
  c.forEachQueued = [&s](const std::function<bool(int64_t, int64_t)>& visit) {
    return visitRows(s, "SELECT fileID,dirID FROM Files WHERE inodeID=0 ORDER BY dirID,fileID;", visit);
  };
  c.forEachCompressed = [&s](const std::function<bool(int64_t, int64_t)>& visit) {
    return visitRows(s, "SELECT fileID,dirID FROM Files WHERE compress!=0 ORDER BY dirID,fileID;", visit);
  };
  c.fullPath = [&s](int64_t dirID, int64_t fileID, std::string& path) {
    return getFileFullPathFSDB(s.catalogues, path, dirID, fileID);
  };
  c.unselect = [&s](const std::string& path, uint64_t& errors) {
    unSelectFileInFSDB(s.catalogues, s.config.retention, path, errors, false);
  };
  c.flushUnselect = [&s](uint64_t& errors) { unSelectFileInFSDB(s.catalogues, s.config.retention, "", errors, true); };
  c.markUncompressed = [&s](int64_t fileID, int64_t dirID) {
    return runIds(s, "UPDATE Files SET compress=0 WHERE fileID=? AND dirID=? AND compress!=0;", fileID, dirID);
  };
  c.dropQueuedOrphan = [&s](int64_t dirID, int64_t fileID) {
    // The inodeID=0 condition spares a row that has left the queue since it was listed.
    const int rc = runIds(s, "DELETE FROM Files WHERE dirID=? AND fileID=? AND inodeID=0;", dirID, fileID);
    (void)saveMemoryDB(s.catalogues.fsDB);  // a failure is an Error there
    return rc;
  };
  c.stage = [&s](const std::string& stage) {
    const ScanStatusSink& sink = s.run.sinks.scan;
    if (sink.sessionStage) sink.sessionStage(s, stage, 0);
    if (sink.saveStatus) sink.saveStatus(s);
  };
  return c;
}

}  // namespace vorn
