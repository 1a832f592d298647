#include "engine/foundation/catalogue/fs_db_lookups.h"

#include <sqlite3.h>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_log.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/catalogue/fs_db.h"
#include "engine/foundation/config/settings.h"
#include "engine/foundation/keys/digests.h"

namespace vorn {

namespace {

// The folder text of the last folder asked for; dirID -1 matches nothing.
struct DirCache {
  int64_t dirID = -1;
  std::string path;
};

struct LookupState {
  sqlite3* db = nullptr;  // the connection the record belongs to
  DirCache main, attached;
  int64_t exchangeWriterID = -1, ntdsWriterID = -1;
};

// The handle's record; the caller holds the handle's lock.
LookupState& lookupState(DBHandle& h) {
  LookupState& state = fsdbCatalogueState<LookupState>(h);
  if (state.db != h.db) {
    state = LookupState{};
    state.db = h.db;
  }
  return state;
}

// The statements and lines of one full-path lookup.
struct FullPathQuery {
  const char* folderSQL;
  const char* nameSQL;
  const char* folderError;
  const char* noFolder;
  const char* nameError;
  const char* orphan;
};

constexpr FullPathQuery kMainPath{
    "SELECT path FROM Dirs WHERE dirID=? and type=0;",
    "SELECT name FROM Dirs WHERE dirID=? AND fileID=? and type=1;",
    "Internal error (SQL %d - 1) encountered when querying for fullpath for dirID [%lld] and fileID [%lld] in fs.db",
    "No dirID found when querying for fullpath for dirID [%lld] and fileID [%lld] in fs.db",
    "Internal error (SQL %d - 2) encountered when querying for fullpath for dirID [%lld] and fileID [%lld] in fs.db",
    "orphan? No fileID found when querying for fullpath for dirID [%lld] and fileID [%lld] in fs.db"};

constexpr FullPathQuery kAttachedPath{
    "SELECT path FROM fsb.Dirs WHERE fsb.Dirs.dirID=? and fsb.Dirs.type=0;",
    "SELECT name FROM fsb.Dirs WHERE fsb.Dirs.dirID=? AND fsb.Dirs.fileID=? and fsb.Dirs.type=1;",
    "Internal error (SQL %d - 1) encountered when querying for attached fullpath for dirID [%lld] and fileID "
    "[%lld] in fs.db",
    "No dirID found when querying for attached fullpath for dirID [%lld] and fileID [%lld] in fs.db",
    "Internal error (SQL %d - 2) encountered when querying for attached fullpath for dirID [%lld] and fileID "
    "[%lld] in fs.db",
    "attached orphan? No fileID found when querying for fullpath for dirID [%lld] and fileID [%lld] in fs.db"};

// Runs sql with the values bound: SQLITE_ROW (text = column 0), SQLITE_DONE,
// or the error code of the prepare, the binding or the step.
template <class... T>
int queryText(DBHandle& h, const char* sql, std::string& text, const T&... values) {
  DBStatement st(h.db, sql);
  int rc = st.prepareResult();
  if (rc == SQLITE_OK) rc = st.bindAll(values...);
  if (rc == SQLITE_OK) rc = st.step();
  if (rc == SQLITE_ROW) text = st.textAt(0);
  return rc;
}

bool isQueryError(int rc) { return rc != SQLITE_ROW && rc != SQLITE_DONE; }

// Fills the cache with the folder text of dirID. 0, 1 (query error) or 2.
// A cache that could not be filled forgets its identifier too, so a later
// call for the folder it held before queries again.
int fillDirCache(DBHandle& h, DirCache& cache, const FullPathQuery& q, int64_t dirID, int64_t fileID) {
  if (dirID == cache.dirID && !cache.path.empty()) return 0;
  cache = DirCache{};
  std::string path;
  int rc = queryText(h, q.folderSQL, path, dirID);
  if (isQueryError(rc)) {
    dbLog(1, q.folderError, rc, static_cast<long long>(dirID), static_cast<long long>(fileID));
    return 1;
  }
  if (rc != SQLITE_ROW || path.empty()) {
    dbLog(5, q.noFolder, static_cast<long long>(dirID), static_cast<long long>(fileID));
    return 2;
  }
  cache.dirID = dirID;
  cache.path = std::move(path);
  return 0;
}

int fullPath(DBHandle& h, DirCache& cache, const FullPathQuery& q, std::string& out, int64_t dirID,
             int64_t fileID) {
  int rc = fillDirCache(h, cache, q, dirID, fileID);
  if (rc != 0) return rc;
  std::string name;
  rc = queryText(h, q.nameSQL, name, dirID, fileID);
  if (isQueryError(rc)) {
    dbLog(1, q.nameError, rc, static_cast<long long>(dirID), static_cast<long long>(fileID));
    return 1;
  }
  if (rc != SQLITE_ROW || name.empty()) {
    dbLog(5, q.orphan, static_cast<long long>(dirID), static_cast<long long>(fileID));
    return 4;
  }
  out = cache.path + name;
  return 0;
}

// The writer test of isExchange and isNTDS.
struct WriterTest {
  const char* sql;
  const char* queryError;
  int64_t LookupState::*cached;
};

int isWriter(Settings* s, const WriterTest& test, int64_t vssID, int& flag) {
  flag = 0;
  if (vssID == 0 || !s) return 0;
  auto guard = lockDB(s->fsDB);
  LookupState& state = lookupState(s->fsDB);
  int64_t& cached = state.*test.cached;
  if (cached == vssID) {
    flag = 1;
    return 0;
  }
  if (cached != -1) return 0;
  DBStatement st(s->fsDB.db, test.sql);
  int rc = st.ok() ? st.step() : st.prepareResult();
  if (isQueryError(rc)) {
    dbLog(1, test.queryError, rc, static_cast<long long>(vssID));
    return 1;
  }
  if (rc == SQLITE_ROW && st.int64At(0) == vssID) {
    flag = 1;
    cached = vssID;
  }
  return 0;
}

}  // namespace

int getFileFullPathFSDB(Settings& s, std::string& path, int64_t dirID, int64_t fileID) {
  auto guard = lockDB(s.fsDB);
  return fullPath(s.fsDB, lookupState(s.fsDB).main, kMainPath, path, dirID, fileID);
}

int getAttachedFileFullPathFSDB(Settings&, DBHandle& connection, std::string& path, int64_t dirID,
                                int64_t fileID) {
  auto guard = lockDB(connection);
  return fullPath(connection, lookupState(connection).attached, kAttachedPath, path, dirID, fileID);
}

int getLinkFullPathFSDB(Settings& s, std::string& path, int64_t dirID, int64_t linkID) {
  auto guard = lockDB(s.fsDB);
  std::string folder, name;
  int rc = queryText(s.fsDB, "SELECT path FROM Dirs WHERE dirID=? and type=0;", folder, dirID);
  if (isQueryError(rc)) {
    dbLog(1,
          "Internal error (SQL %d - 1) encountered when querying for fullpath for dirID [%lld] and linkID [%lld] "
          "in fs.db",
          rc, static_cast<long long>(dirID), static_cast<long long>(linkID));
    return 1;
  }
  rc = queryText(s.fsDB, "SELECT name FROM Dirs WHERE dirID=? AND linkID=?;", name, dirID, linkID);
  if (isQueryError(rc)) {
    dbLog(1,
          "Internal error (SQL %d - 2) encountered when querying for fullpath for dirID [%lld] and linkID [%lld] "
          "in fs.db",
          rc, static_cast<long long>(dirID), static_cast<long long>(linkID));
    return 1;
  }
  path = folder + name;
  return 0;
}

int isFolderInFSDB(Settings& s, std::string_view path, int& found) {
  found = 0;
  int64_t dirID = 0;
  folderID64(path, dirID);
  auto guard = lockDB(s.fsDB);
  DBStatement st(s.fsDB.db, "SELECT dirID FROM Dirs WHERE dirID=? and type=0;");
  int rc = st.ok() ? st.bindAll(dirID) : st.prepareResult();
  if (rc == SQLITE_OK) rc = st.step();
  if (isQueryError(rc)) {
    dbLog(1, "Internal error (SQL %d - 2) encountered when querying for presence of folder [%s] in fs.db", rc,
          std::string(path).c_str());
    return 1;
  }
  found = rc == SQLITE_ROW ? 1 : 0;
  return 0;
}

int findPathInFSDB(Settings& s, std::string_view path, int& found) {
  found = 0;
  auto guard = lockDB(s.fsDB);
  DBStatement st(s.fsDB.db, "SELECT fileID FROM Dirs WHERE path=? COLLATE BINARY;");
  int rc = st.ok() ? st.bindAll(path) : st.prepareResult();
  if (rc == SQLITE_OK) rc = st.step();
  if (isQueryError(rc)) {
    dbLog(1, "Internal error (SQL %d - 1) encountered when querying for presence of path [%s] in fs.db", rc,
          std::string(path).c_str());
    return 1;
  }
  found = rc == SQLITE_ROW ? 1 : 0;
  return 0;
}

int insertVSSWriterInFSDB(Settings& s, std::string_view name, int64_t& vssID) {
  vssID = 0;
  int64_t id = 0;
  if (stringToID64(name, kIDUpperCase, id) != 0) return 1;
  auto guard = lockDB(s.fsDB);
  const char* select = "SELECT vssID FROM VSS WHERE vssID=? and name=?;";
  DBStatement st(s.fsDB.db, select);
  int rc = st.ok() ? st.bindAll(id, name) : st.prepareResult();
  if (rc == SQLITE_OK) rc = st.step();
  if (isQueryError(rc)) {
    dbLog(1, "Internal error (SQL %d - 1) encountered when querying for presence of VSS writer [%s] in fs.db", rc,
          std::string(name).c_str());
    dbLog(1, "offsending statement [%s]", select);
    return 1;
  }
  if (rc == SQLITE_ROW && st.int64At(0) != 0) {
    vssID = st.int64At(0);
    return 0;
  }
  DBStatement insert(s.fsDB.db, "INSERT INTO VSS (vssID,name) values (?,?);");
  rc = insert.ok() ? insert.bindAll(id, name) : insert.prepareResult();
  if (rc == SQLITE_OK) rc = insert.step();
  if (rc != SQLITE_DONE) return 1;
  vssID = id;
  return 0;
}

int isExchange(Settings* s, int64_t vssID, int& flag) {
  static const WriterTest test{
      "SELECT vssID FROM VSS WHERE name='Microsoft Exchange Writer';",
      "Internal error (SQL %d - 1) encountered when querying for presence of Exchange [%lld] in fs.db",
      &LookupState::exchangeWriterID};
  return isWriter(s, test, vssID, flag);
}

int isNTDS(Settings* s, int64_t vssID, int& flag) {
  static const WriterTest test{
      "SELECT vssID FROM VSS WHERE name='NTDS';",
      "Internal error (SQL %d - 1) encountered when querying for presence of NTDS [%lld] in fs.db",
      &LookupState::ntdsWriterID};
  return isWriter(s, test, vssID, flag);
}

}  // namespace vorn
