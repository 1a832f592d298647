#include "engine/foundation/catalogue/fs_db_lookups.h"

#include <sqlite3.h>

#include <map>
#include <unordered_map>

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
  DirCache main, attached;
  int64_t exchangeWriterID = -1, ntdsWriterID = -1;
  // The path lookups of the main catalogue, prepared once per connection:
  // a backup asks for the path of every file it takes.
  std::map<const char*, DBStatement> kept;
};

// The handle's record; the caller holds the handle's lock.
LookupState& lookupState(DBHandle& h) { return fsdbCatalogueState<LookupState>(h); }

// The statements and lines of one full-path lookup.
struct FullPathQuery {
  bool kept;  // through the connection's kept statements (the main catalogue only)
  const char* folderSQL;
  const char* nameSQL;
  const char* folderError;
  const char* noFolder;
  const char* nameError;
  const char* orphan;
};

constexpr FullPathQuery kMainPath{
    true,
    "SELECT path FROM Dirs WHERE dirID=? and type=0;",
    "SELECT name FROM Dirs WHERE dirID=? AND fileID=? and type=1;",
    "Internal error (SQL %d - 1) encountered when querying for fullpath for dirID [%lld] and fileID [%lld] in fs.db",
    "No dirID found when querying for fullpath for dirID [%lld] and fileID [%lld] in fs.db",
    "Internal error (SQL %d - 2) encountered when querying for fullpath for dirID [%lld] and fileID [%lld] in fs.db",
    "orphan? No fileID found when querying for fullpath for dirID [%lld] and fileID [%lld] in fs.db"};

constexpr FullPathQuery kAttachedPath{
    false,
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

// queryText through the connection's kept statement for sql (a literal of
// the caller), prepared on first use and rewound after each use. The caller
// holds the handle's lock.
template <class... T>
int keptQueryText(DBHandle& h, const char* sql, std::string& text, const T&... values) {
  DBStatement& st = lookupState(h).kept[sql];
  if (!st.ok()) (void)st.prepare(h.db, sql);  // the result stays as prepareResult()
  int rc = st.prepareResult();
  if (rc == SQLITE_OK) rc = st.bindAll(values...);
  if (rc == SQLITE_OK) rc = st.step();
  if (rc == SQLITE_ROW) text = st.textAt(0);
  st.reset();
  return rc;
}

bool isQueryError(int rc) { return rc != SQLITE_ROW && rc != SQLITE_DONE; }

// found = 1 when sql gives a row for value. 0, or 1 on a query error, logged
// with path.
template <class T>
int presence(SettingsCatalogues& catalogues, const char* sql, const T& value, const char* errorLine,
             std::string_view path, int& found) {
  found = 0;
  auto guard = lockDB(catalogues.fsDB);
  std::string ignored;
  int rc = queryText(catalogues.fsDB, sql, ignored, value);
  if (isQueryError(rc)) {
    dbLog(1, errorLine, rc, std::string(path).c_str());
    return 1;
  }
  found = rc == SQLITE_ROW ? 1 : 0;
  return 0;
}

// One text of a full-path lookup: 0 with a non-empty text, 1 on a query
// error, else missing; each failure logged with the two identifiers (a
// missing text only when there is a line for it).
template <class... T>
int pathPart(DBHandle& h, bool kept, const char* sql, const char* errorLine, const char* missingLine, int missing,
             std::string& text, int64_t dirID, int64_t fileID, const T&... values) {
  int rc = kept ? keptQueryText(h, sql, text, values...) : queryText(h, sql, text, values...);
  const long long d = dirID, f = fileID;
  if (isQueryError(rc)) {
    dbLog(1, errorLine, rc, d, f);
    return 1;
  }
  if (rc == SQLITE_ROW && !text.empty()) return 0;
  if (missingLine) dbLog(5, missingLine, d, f);
  return missing;
}

// The folder text of dirID comes from the cache when it holds that folder.
// A cache that could not be filled forgets its identifier too, so a later
// call for the folder it held before queries again.
int fullPath(DBHandle& h, DirCache& cache, const FullPathQuery& q, std::string& out, int64_t dirID, int64_t fileID) {
  if (dirID != cache.dirID || cache.path.empty()) {
    cache = DirCache{};
    std::string folder;
    int rc = pathPart(h, q.kept, q.folderSQL, q.folderError, q.noFolder, 2, folder, dirID, fileID, dirID);
    if (rc != 0) return rc;
    cache.dirID = dirID;
    cache.path = std::move(folder);
  }
  std::string name;
  int rc = pathPart(h, q.kept, q.nameSQL, q.nameError, q.orphan, 4, name, dirID, fileID, dirID, fileID);
  if (rc != 0) return rc;
  out = cache.path + name;
  return 0;
}

// The writer test of isExchange and isNTDS.
struct WriterTest {
  const char* sql;
  const char* queryError;
  int64_t LookupState::*cached;
};

constexpr WriterTest kExchangeWriter{
    "SELECT vssID FROM VSS WHERE name='Microsoft Exchange Writer';",
    "Internal error (SQL %d - 1) encountered when querying for presence of Exchange [%lld] in fs.db",
    &LookupState::exchangeWriterID};
constexpr WriterTest kNTDSWriter{
    "SELECT vssID FROM VSS WHERE name='NTDS';",
    "Internal error (SQL %d - 1) encountered when querying for presence of NTDS [%lld] in fs.db",
    &LookupState::ntdsWriterID};

int isWriter(SettingsCatalogues* catalogues, const WriterTest& test, int64_t vssID, int& flag) {
  flag = 0;
  if (vssID == 0 || !catalogues) return 0;
  auto guard = lockDB(catalogues->fsDB);
  LookupState& state = lookupState(catalogues->fsDB);
  int64_t& cached = state.*test.cached;
  if (cached == vssID) {
    flag = 1;
    return 0;
  }
  if (cached != -1) return 0;
  DBStatement st(catalogues->fsDB.db, test.sql);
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

int getFileFullPathFSDB(SettingsCatalogues& catalogues, std::string& path, int64_t dirID, int64_t fileID) {
  auto guard = lockDB(catalogues.fsDB);
  return fullPath(catalogues.fsDB, lookupState(catalogues.fsDB).main, kMainPath, path, dirID, fileID);
}

namespace {

constexpr size_t kNamesByFolderFrom = 8;

constexpr const char* kFolderFileNames = "SELECT fileID, name FROM Dirs WHERE dirID=? AND type=1;";
constexpr const char* kFolderLinkNames = "SELECT linkID, name FROM Dirs WHERE dirID=? AND type=2;";

// The names of the folder's rows that `sql` reads (identifier, name) by
// identifier; one with more than one row, or an empty name, maps to an
// empty text (the caller asks the usual way). 0, or the query's error.
int folderNames(DBHandle& h, const char* sql, int64_t dirID, std::unordered_map<int64_t, std::string>& names) {
  DBStatement& st = lookupState(h).kept[sql];
  if (!st.ok()) (void)st.prepare(h.db, sql);  // the result stays as prepareResult()
  int rc = st.prepareResult();
  if (rc == SQLITE_OK) rc = st.bind(1, dirID);
  while (rc == SQLITE_OK && (rc = st.step()) == SQLITE_ROW) {
    const auto [at, added] = names.try_emplace(st.int64At(0), st.textAt(1));
    if (!added) at->second.clear();
    rc = SQLITE_OK;
  }
  st.reset();
  return rc == SQLITE_DONE ? 0 : rc;
}

}  // namespace

void getFolderFilesFullPathsFSDB(SettingsCatalogues& catalogues, int64_t dirID, const std::vector<int64_t>& fileIDs,
                                 std::vector<std::string>& paths, std::vector<int>& results) {
  auto guard = lockDB(catalogues.fsDB);
  LookupState& state = lookupState(catalogues.fsDB);
  paths.assign(fileIDs.size(), std::string());
  results.assign(fileIDs.size(), 0);
  std::unordered_map<int64_t, std::string> names;
  bool byFolder =
      fileIDs.size() >= kNamesByFolderFrom && folderNames(catalogues.fsDB, kFolderFileNames, dirID, names) == 0;
  for (size_t i = 0; i < fileIDs.size(); ++i) {
    const auto found = byFolder ? names.find(fileIDs[i]) : names.end();
    if (found == names.end() || found->second.empty() || state.main.dirID != dirID || state.main.path.empty()) {
      results[i] = fullPath(catalogues.fsDB, state.main, kMainPath, paths[i], dirID, fileIDs[i]);
      continue;
    }
    paths[i] = state.main.path + found->second;
  }
}

int getAttachedFileFullPathFSDB(SettingsCatalogues&, DBHandle& connection, std::string& path, int64_t dirID,
                                int64_t fileID) {
  auto guard = lockDB(connection);
  return fullPath(connection, lookupState(connection).attached, kAttachedPath, path, dirID, fileID);
}

namespace {

// The two halves of a link's path; a missing row or text counts as empty:
// no line, no failure. 0, or 1 on a query error (logged).
int linkFolderText(DBHandle& h, std::string& folder, int64_t dirID, int64_t linkID) {
  return pathPart(h, true, "SELECT path FROM Dirs WHERE dirID=? and type=0;",
                  "Internal error (SQL %d - 1) encountered when querying for fullpath for dirID [%lld] and linkID "
                  "[%lld] in fs.db",
                  nullptr, 0, folder, dirID, linkID, dirID);
}

// Link rows are the folder's rows of type 2: the index on (dirID,type) finds
// them without reading every file of a large folder.
int linkNameText(DBHandle& h, std::string& name, int64_t dirID, int64_t linkID) {
  return pathPart(h, true, "SELECT name FROM Dirs WHERE dirID=? AND linkID=? AND type=2;",
                  "Internal error (SQL %d - 2) encountered when querying for fullpath for dirID [%lld] and linkID "
                  "[%lld] in fs.db",
                  nullptr, 0, name, dirID, linkID, dirID, linkID);
}

}  // namespace

int getLinkFullPathFSDB(SettingsCatalogues& catalogues, std::string& path, int64_t dirID, int64_t linkID) {
  auto guard = lockDB(catalogues.fsDB);
  std::string folder, name;
  if (linkFolderText(catalogues.fsDB, folder, dirID, linkID) != 0 ||
      linkNameText(catalogues.fsDB, name, dirID, linkID) != 0)
    return 1;
  path = folder + name;
  return 0;
}

void getFolderLinksFullPathsFSDB(SettingsCatalogues& catalogues, int64_t dirID, const std::vector<int64_t>& linkIDs,
                                 std::vector<std::string>& paths, std::vector<int>& results) {
  auto guard = lockDB(catalogues.fsDB);
  paths.assign(linkIDs.size(), std::string());
  results.assign(linkIDs.size(), 0);
  if (linkIDs.empty()) return;
  std::string folder;
  if (linkFolderText(catalogues.fsDB, folder, dirID, linkIDs.front()) != 0) {
    results.assign(linkIDs.size(), 1);
    return;
  }
  std::unordered_map<int64_t, std::string> names;
  const bool byFolder =
      linkIDs.size() >= kNamesByFolderFrom && folderNames(catalogues.fsDB, kFolderLinkNames, dirID, names) == 0;
  for (size_t i = 0; i < linkIDs.size(); ++i) {
    const auto found = byFolder ? names.find(linkIDs[i]) : names.end();
    if (found != names.end() && !found->second.empty()) {
      paths[i] = folder + found->second;
      continue;
    }
    std::string name;
    results[i] = linkNameText(catalogues.fsDB, name, dirID, linkIDs[i]);
    if (results[i] == 0) paths[i] = folder + name;
  }
}

int isFolderInFSDB(SettingsCatalogues& catalogues, std::string_view path, int& found) {
  int64_t dirID = 0;
  if (folderID64(path, dirID) != 0) {  // text that is not UTF-8 names no catalogue folder
    found = 0;
    return 0;
  }
  return presence(catalogues, "SELECT dirID FROM Dirs WHERE dirID=? and type=0;", dirID,
                  "Internal error (SQL %d - 2) encountered when querying for presence of folder [%s] in fs.db", path,
                  found);
}

int findPathInFSDB(SettingsCatalogues& catalogues, std::string_view path, int& found) {
  return presence(catalogues, "SELECT fileID FROM Dirs WHERE path=? COLLATE BINARY;", path,
                  "Internal error (SQL %d - 1) encountered when querying for presence of path [%s] in fs.db", path,
                  found);
}

int insertVSSWriterInFSDB(SettingsCatalogues& catalogues, std::string_view name, int64_t& vssID) {
  vssID = 0;
  int64_t id = 0;
  if (stringToID64(name, kIDUpperCase, id) != 0) return 1;
  auto guard = lockDB(catalogues.fsDB);
  const char* select = "SELECT vssID FROM VSS WHERE vssID=? and name=?;";
  DBStatement st(catalogues.fsDB.db, select);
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
  DBStatement insert(catalogues.fsDB.db, "INSERT INTO VSS (vssID,name) values (?,?);");
  rc = insert.ok() ? insert.bindAll(id, name) : insert.prepareResult();
  if (rc == SQLITE_OK) rc = insert.step();
  if (rc != SQLITE_DONE) return 1;
  vssID = id;
  return 0;
}

int isExchange(SettingsCatalogues* catalogues, int64_t vssID, int& flag) {
  return isWriter(catalogues, kExchangeWriter, vssID, flag);
}

int isNTDS(SettingsCatalogues* catalogues, int64_t vssID, int& flag) {
  return isWriter(catalogues, kNTDSWriter, vssID, flag);
}

}  // namespace vorn
