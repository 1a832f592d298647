#include "engine/foundation/catalogue/fs_db_scan_rows.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <map>
#include <cctype>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_log.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/catalogue/fs_db.h"
#include "engine/foundation/catalogue/fs_db_lookups.h"
#include "engine/foundation/catalogue/fs_db_permission.h"
#include "engine/foundation/config/settings.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/log/step_times.h"
#include "engine/foundation/time/file_time.h"

namespace vorn {

namespace {

constexpr const char* kScanFileInsert =
    "INSERT INTO ScanFileList (dir,name,fileID,dirID,vssID,bytes,date,compress,efs_encrypted,parentID,permission) "
    "values (?,?,?,?,?,?,?,?,?,?,?);";
constexpr const char* kUnselectDelete = "DELETE FROM Files WHERE fileID=? AND inodeID=0;";
// The scan's own list keeps only what the selections take in the end: an
// exclusion takes the file out of it too (the "-sel" check counts it).
constexpr const char* kUnselectScanned = "DELETE FROM ScanFileList WHERE fileID=?;";
constexpr const char* kUnselectUpdate =
    "UPDATE Files SET shareBytes=-2 WHERE fileID=? AND backup_date < ? AND shareBytes=-1;";
constexpr int64_t kFileTimeTicksPerDay = 864000000000LL;

// What the scan keeps between calls on one catalogue, under its handle's lock.
struct ScanState {
  // The parent of the last successful folder insert: that folder row exists.
  // -1 matches nothing.
  int64_t lastParentID = -1;
  DBStatement scanFileInsert;
  // The values of scanFileInsert that a folder's files share, bound since
  // its last row went in (valid): its other rows bind only their own.
  struct {
    bool valid = false;
    int64_t dirID = 0, vssID = 0;
    int efs = 0;
  } folderBound;
  DBStatement unselectDelete, unselectUpdate;
  DBStatement unselectScanned;  // not prepared when the scan has no list
  int64_t retentionDate = 0;  // backed up before this: marked -2 when de-selected
  // The lookups of insertFolderinFSDB and the backup's link update,
  // prepared once per connection: they run for every entry of a scan, or
  // every link of a backup.
  std::map<const char*, DBStatement> folderQueries;
  // Every file this scan added to ScanFileList, in the order added (32
  // bytes a file), until the run takes them.
  std::vector<ScannedFile> scanned;
  // The scan's transaction set the Dirs indexes its walk never reads aside;
  // they are made again before it commits.
  bool dirsIndexesAside = false;
};

ScanState& scanState(DBHandle& h) { return fsdbCatalogueState<ScanState>(h); }

// Binds values to parameters 1, 2, ...: 0, or the index of the first that
// failed.
template <class... T>
int bindEach(DBStatement& st, const T&... values) {
  int index = 0, failed = 0;
  ((failed = failed != 0 ? failed : (st.bind(++index, values) == SQLITE_OK ? 0 : index)), ...);
  return failed;
}

// The folder text above path ("/a/b/" for "/a/b/c" and "/a/b/c/"), or empty
// for the root and for a path without any '/' before its last character.
std::string parentText(std::string_view path) {
  if (path.size() < 2) return {};
  size_t cut = path.find_last_of('/', path.size() - 2);
  return cut == std::string_view::npos ? std::string() : std::string(path.substr(0, cut + 1));
}

// The last component without a final '/'.
std::string_view lastComponentView(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t cut = path.find_last_of('/');
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string lastComponent(std::string_view path) { return std::string(lastComponentView(path)); }

int64_t catalogueDate(const platform::FileInfo& info) {
  return info.exists ? toLocalFileTime(fileTimeFromPosix(info.mtimeSec, info.mtimeNsec)) : 0;
}

platform::FileInfo attributesOf(const std::string& path, const platform::FileInfo* info) {
  return info ? *info : platform::statPath(path);
}

// One SELECT of insertFolderinFSDB: SQLITE_ROW with the row's two columns,
// SQLITE_DONE, or an error (logged with the statement, as stage 1 or 2v).
template <class... T>
int folderQuery(DBHandle& h, const char* sql, const char* stage, const std::string& path, int64_t& dirID,
                int64_t& parentID, const T&... values) {
  DBStatement& st = scanState(h).folderQueries[sql];
  if (!st.ok()) (void)st.prepare(h.db, sql);  // the result stays as prepareResult()
  int rc = st.ok() ? (bindEach(st, values...) == 0 ? st.step() : SQLITE_RANGE) : st.prepareResult();
  if (rc == SQLITE_ROW) {
    dirID = st.int64At(0);
    parentID = st.int64At(1);
  }
  st.reset();
  if (rc == SQLITE_ROW) return rc;
  if (rc == SQLITE_DONE) return rc;
  dbLog(1, "Internal error (SQL %d - %s) encountered when querying for presence of path [%s] in fs.db", rc, stage,
        path.c_str());
  dbLog(1, "offending statement [%s]", sql);
  return rc;
}

// Inserts the Dirs row of a folder, file or link whose parent row exists.
// 0, or the failing stage (logged).
int insertDirsRow(DBHandle& h, const std::string& entry, int64_t entryID, int64_t parent, const std::string& name,
                  int type) {
  const char* sql = type == kFSDBFolder
                        ? "INSERT INTO Dirs (dirID,parentID,fileID,linkID,name,type,permission,path) VALUES "
                          "(?,?,?,?,?,?,?,?);"
                        : "INSERT INTO Dirs (dirID,parentID,fileID,linkID,name,type,permission) VALUES "
                          "(?,?,?,?,?,?,?);";
  DBStatement& st = scanState(h).folderQueries[sql];
  if (!st.ok()) (void)st.prepare(h.db, sql);  // the result stays as prepareResult()
  int stage = 1;
  if (st.ok()) {
    int failed = type == kFSDBFolder ? bindEach(st, entryID, parent, 0, 0, name, 0, 0, entry)
                 : type == kFSDBFile ? bindEach(st, parent, parent, entryID, 0, name, 1, 0)
                                     : bindEach(st, parent, parent, 0, entryID, name, 2, 0);
    int stepStage = type == kFSDBFolder ? 10 : 9;
    stage = failed != 0 ? failed + 1 : (st.step() == SQLITE_DONE ? 0 : stepStage);
    st.reset();
  }
  if (stage != 0) dbLog(5, "ERROR - insertFolderinFSDB() SQL[%s] sc[%d]", sql, stage);
  return stage;
}

// name: the file's last component. Checked for every file the scan meets:
// nothing is copied.
bool hasSimulatedDate(SettingsCatalogues& catalogues, std::string_view name, int64_t vssID) {
  const size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || name.size() - dot < 4) return false;
  std::array<char, 4> lower{};
  for (size_t i = 0; i < lower.size(); ++i)
    lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[dot + i])));
  const std::string_view ext(lower.data(), lower.size());
  if (ext == ".ldf" || ext == ".mdf" || ext == ".vhd" || ext == ".vfd") return true;
  int exchange = 0;
  return ext == ".edb" && isExchange(&catalogues, vssID, exchange) == 0 && exchange == 1;
}

void logSimulatedDate(const std::string& fullPath, int64_t date) {
  CivilTime t = civilFromFileTime(date);
  logMessage(fullPath.c_str(), kLogScan,
             "Simulating a file modify date of [%04d/%02d/%02d %02d:%02d:%02d] (%llu) for file [%s] so that a "
             "checksum for differential will be performed since the application which generates this file does "
             "not always change its modify date.  If no data has changed it will not be backed up again.",
             t.year, t.month, t.day, t.hour, t.minute, t.second, static_cast<unsigned long long>(date),
             fullPath.c_str());
}

// One ScanFileList row as bound, with the texts of its values for the lines.
// The folder is named in the lines only: the row leaves its dir NULL, since
// its parentID names the folder and the merge needs no more (a text a file
// would cost every scanned file its folder's whole path again).
struct ScanFileRow {
  std::string_view folder, name;
  int64_t fileID = 0, dirID = 0, vssID = 0, bytes = 0, date = 0;
  int compress = 0, efs = 0;
  int64_t parentID = 0;
  int64_t permission = 0;  // fs_db_permission.h
};

std::string unsignedText(int64_t v) { return std::to_string(static_cast<uint64_t>(v)); }

// The value named in the line of a failed binding (stage 2 to 12).
std::string boundText(const ScanFileRow& r, int stage) {
  switch (stage) {
    case 2:
      return std::string(r.folder);
    case 3:
      return std::string(r.name);
    case 4:
      return unsignedText(r.fileID);
    case 5:
      return unsignedText(r.dirID);
    case 6:
      return unsignedText(r.vssID);
    case 7:
      return unsignedText(r.bytes);
    case 8:
      return unsignedText(r.date);
    case 9:
      return std::to_string(r.compress);
    case 10:
      return std::to_string(r.efs);
    case 11:
      return unsignedText(r.parentID);
    case 12:
      return std::to_string(r.permission);
    default:
      return "0";
  }
}

// What the scan met but could not record is not backed up: said with its
// path at level Error, beside the lines of the statement that failed.
void reportNotRecorded(const std::string& fullPath) {
  logMessage(fullPath.c_str(), kLogError, "Could not record [%s] in the catalogue; it is not backed up",
             fullPath.c_str());
}

void logScanFileFailure(const ScanFileRow& r, const std::string& fullPath, int stage) {
  static constexpr std::array<const char*, 14> kLabels{"",        "",         "folder",     "name", "fileID",
                                                       "dirID",   "vssID",    "bytes",      "date", "compress",
                                                       "encrypt", "parentID", "permission", ""};
  const long long id = static_cast<long long>(r.fileID);
  if (stage == 1) {
    dbLog(5, "ERROR - selectFileInFSDB() COMPILE [%s] [%lld] SQL[%s] sc[%d]", fullPath.c_str(), id, kScanFileInsert,
          stage);
  } else if (stage == 13) {
    dbLog(5, "ERROR - selectFileInFSDB() finalize [%s] [%lld] SQL[%s] sc[%d]", fullPath.c_str(), id, kScanFileInsert,
          stage);
  } else if (stage >= 2 && stage <= 12) {
    dbLog(5, "ERROR - selectFileInFSDB() BIND %s[%s] [%s] [%lld] SQL[%s] sc[%d]", kLabels[static_cast<size_t>(stage)],
          boundText(r, stage).c_str(), fullPath.c_str(), id, kScanFileInsert, stage);
  }
  dbLog(5, "ERROR - selectFileInFSDB() see above [%s] [%lld] SQL[%s] sc[%d]", fullPath.c_str(), id, kScanFileInsert,
        stage);
  reportNotRecorded(fullPath);
}

// Binds and steps the scan's insert: 0, or the failing stage (2 to 13).
// The values a row shares with the row before it stay bound (bound).
template <class Bound>
int insertScanFileRow(DBStatement& st, Bound& bound, const ScanFileRow& r) {
  const bool shared = bound.valid && bound.dirID == r.dirID && bound.vssID == r.vssID && bound.efs == r.efs;
  int failed = 0;
  const auto bindAt = [&](int index, const auto& value) {
    if (failed == 0 && st.bind(index, value) != SQLITE_OK) failed = index;
  };
  if (!shared) bindAt(1, nullptr);
  bindAt(2, r.name);
  bindAt(3, r.fileID);
  if (!shared) {
    bindAt(4, r.dirID);
    bindAt(5, r.vssID);
  }
  bindAt(6, r.bytes);
  bindAt(7, r.date);
  bindAt(8, r.compress);
  if (!shared) bindAt(9, r.efs);
  bindAt(10, r.parentID);
  bindAt(11, r.permission);
  const int stage = failed != 0 ? failed + 1 : (st.step() == SQLITE_DONE ? 0 : 13);
  bound.valid = stage == 0;
  if (stage != 0) {
    st.reset();
    return stage;
  }
  st.rewind();
  bound.dirID = r.dirID;
  bound.vssID = r.vssID;
  bound.efs = r.efs;
  return 0;
}

// The Links lookups take the target as it is: a changed target, even one
// that differs only in case, is a new version.
// One of the scan's statements, prepared once per connection (a scan meets
// thousands of links); the caller resets it when done.
DBStatement& scanStatement(DBHandle& h, const char* sql) {
  DBStatement& st = scanState(h).folderQueries[sql];
  if (!st.ok()) (void)st.prepare(h.db, sql);  // the result stays as prepareResult()
  return st;
}

int linkVersionExists(SettingsCatalogues& catalogues, bool fuzzyDates, int64_t linkID, const std::string& target,
                      int64_t date, bool& exists) {
  DBStatement& st = scanStatement(catalogues.fsDB, fuzzyDates ? "SELECT linkID FROM Links WHERE linkID=? AND target=? "
                                                                "COLLATE BINARY AND (date>>11)=(?>>11);"
                                                              : "SELECT linkID FROM Links WHERE linkID=? AND target=? "
                                                                "COLLATE BINARY AND date=?;");
  int rc = st.ok() ? st.bindAll(linkID, target, date) : st.prepareResult();
  if (rc == SQLITE_OK) rc = st.step();
  st.reset();
  exists = rc == SQLITE_ROW;
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? 0 : rc;
}

// Records a link's target folder in ScanLinkList unless this scan reached it
// before (targetSeen = 1). 0, or the SQLite error.
int noteLinkTarget(SettingsCatalogues& catalogues, const std::string& target, int& targetSeen) {
  if (!isDirectory(target)) return 0;
  int64_t targetID = 0;
  if (const int rc = folderID64(target, targetID); rc != 0) return rc;
  DBStatement& count = scanStatement(catalogues.fsDB, "SELECT COUNT(linkID) FROM ScanLinkList WHERE linkID=?;");
  int rc = count.ok() ? count.bindAll(targetID) : count.prepareResult();
  if (rc == SQLITE_OK) rc = count.step();
  const int64_t seen = rc == SQLITE_ROW ? count.int64At(0) : 0;
  count.reset();
  if (rc != SQLITE_ROW) return rc;
  if (seen != 0) {
    targetSeen = 1;
    return 0;
  }
  DBStatement& insert = scanStatement(catalogues.fsDB, "INSERT INTO ScanLinkList (linkID) values (?);");
  rc = insert.ok() ? insert.bindAll(targetID) : insert.prepareResult();
  if (rc == SQLITE_OK) rc = insert.step();
  insert.reset();
  return rc == SQLITE_DONE ? 0 : rc;
}

// A link as the Links rows know it: identifier of its path, its date and
// its owner (fs_db_permission.h).
struct LinkEntry {
  int64_t linkID = 0, date = 0, permission = 0;
};

LinkEntry linkEntry(const std::string& linkPath, const platform::FileInfo* info) {
  LinkEntry e;
  (void)pathID64(linkPath, e.linkID);  // a path is text: a name that is not UTF-8 comes escaped
  const platform::FileInfo attributes = attributesOf(linkPath, info);
  e.date = catalogueDate(attributes);
  e.permission = attributes.exists ? permissionValue(attributes) : 0;
  return e;
}

int runBound(DBHandle& h, const char* sql, int64_t a, const std::string& b, int64_t c) {
  DBStatement st(h.db, sql);
  int rc = st.ok() ? st.bindAll(a, b, c) : st.prepareResult();
  return rc == SQLITE_OK && st.step() == SQLITE_DONE ? 0 : 1;
}

// Commits the scan's transaction: 0, or its failure, logged as an Error (the
// rows of the scan are lost with it).
int endScanTransaction(SettingsCatalogues& catalogues) {
  const int rc = endDBTransSQL(catalogues.fsDB.db);
  if (rc != 0)
    dbLog(kLogError, "Could not commit the scan's rows to the catalogue [%s]: %s", catalogues.fsDB.path.c_str(),
          sqlite3_errstr(rc));
  return rc;
}

// Prepares the de-selection's statements with the scan's transaction. 0 or 1.
int prepareUnselect(SettingsCatalogues& catalogues, int32_t retentionDays, ScanState& state) {
  (void)beginDBTransSQL(catalogues.fsDB.db);  // without it each row commits on its own: slower, not wrong
  // Both statements or neither: the next file tries again from the start.
  if (state.unselectDelete.prepare(catalogues.fsDB.db, kUnselectDelete) != SQLITE_OK ||
      state.unselectUpdate.prepare(catalogues.fsDB.db, kUnselectUpdate) != SQLITE_OK) {
    state.unselectDelete.finalize();
    return 1;
  }
  // The list is looked up by file for every file de-selected: its index
  // comes first (the merge makes it only when it needs it).
  (void)indexScanFileList(catalogues.fsDB);  // without it each lookup reads the list: slower, not wrong
  (void)state.unselectScanned.prepare(catalogues.fsDB.db, kUnselectScanned);  // used only once prepared (ok())
  int64_t now = 0;
  if (toLocalFileTimeTZ(fileTimeNowUtc(), now) == 0) now = toLocalFileTime(fileTimeNowUtc());
  state.retentionDate = now - static_cast<int64_t>(retentionDays) * kFileTimeTicksPerDay;
  return 0;
}

// The identifiers of a file's row: its own and its folder's (folderID64),
// and whether both could be made.
struct RowIdentifiers {
  int64_t fileID = 0, folderID = 0;
  bool made = false;
};

// The row of one file the scan met: stage 1 when its identifiers could not
// be made. Linux has no encrypted-file attribute: the EFS flag stays 0. The
// row refers to the texts it is given.
ScanFileRow scanFileRow(SettingsCatalogues& catalogues, const std::string& fullPath, std::string_view folder,
                        std::string_view name, int64_t vssID, int compression, const platform::FileInfo& attributes,
                        int64_t simulatedDate, const RowIdentifiers& ids, int& stage) {
  ScanFileRow row{folder,      name, ids.fileID, ids.folderID, vssID, static_cast<int64_t>(attributes.size),
                  catalogueDate(attributes),
                  compression, 0,    0,          attributes.exists ? permissionValue(attributes) : 0};
  if (stage == 0 && !ids.made) stage = 1;
  if (stage == 0 && hasSimulatedDate(catalogues, lastComponentView(fullPath), vssID)) {
    row.date = simulatedDate;
    row.compress = 0;
    logSimulatedDate(fullPath, simulatedDate);
  }
  return row;
}

// Sets the Dirs indexes aside in the scan's open transaction when the
// catalogue holds no file rows yet: the walk that begins adds nearly every
// row, and the indexes it never reads are made once at its end rather than
// kept up for each row (setDirsIndexesAside). A scan that never commits
// leaves them as they were. Passed over when it cannot be done: the rows
// are then indexed as they come.
void setDirsAsideForWalk(DBHandle& h, ScanState& state) {
  if (sqlite3_get_autocommit(h.db) != 0) return;
  if (queryCount(h.db, "SELECT EXISTS (SELECT 1 FROM Dirs WHERE type=1);") != 0) return;  // or unreadable
  // Made again at once when only some went: the catalogue keeps every index.
  if (setDirsIndexesAside(h) == 0)
    state.dirsIndexesAside = true;
  else
    reportIndexChange(h, createDirsIndexes(h));
}

// Makes the indexes the scan's transaction set aside: 0, or the failure
// (logged as an Error).
int remakeDirsIndexes(DBHandle& h, ScanState& state) {
  if (!std::exchange(state.dirsIndexesAside, false)) return 0;
  const StepTimer timer("scan: Dirs indexes made again");
  return reportIndexChange(h, createDirsIndexes(h));
}

// The scan's insert, prepared with the scan's single transaction by the
// first file. 0, or 1.
int prepareScanInsert(SettingsCatalogues& catalogues, ScanState& state) {
  if (state.scanFileInsert.ok()) return 0;
  (void)beginDBTransSQL(catalogues.fsDB.db);  // without it each row commits on its own: slower, not wrong
  if (!state.dirsIndexesAside) setDirsAsideForWalk(catalogues.fsDB, state);
  state.folderBound.valid = false;
  return state.scanFileInsert.prepare(catalogues.fsDB.db, kScanFileInsert) == SQLITE_OK ? 0 : 1;
}

void logFolderFailure(const ScanFileRow& row, const std::string& fullPath) {
  dbLog(5, "ERROR - selectFileInFSDB() insert folder[%s] [%s] [%lld] SQL[%s] sc[%d]", std::string(row.folder).c_str(),
        fullPath.c_str(), static_cast<long long>(row.fileID), kScanFileInsert, 2);
  reportNotRecorded(fullPath);
}

// Adds the ScanFileList row unless an earlier stage failed: true, or false
// after the failure was logged and counted.
bool finishScanFile(ScanState& state, const ScanFileRow& row, const std::string& fullPath,
                    const platform::FileInfo& info, uint64_t folderInode, int stage, uint64_t& errors) {
  if (stage == 0) stage = insertScanFileRow(state.scanFileInsert, state.folderBound, row);
  if (stage == 0) {
    state.scanned.push_back(ScannedFile{row.fileID, info.inode, info.device, folderInode});
    return true;
  }
  logScanFileFailure(row, fullPath, stage);
  ++errors;
  return false;
}

// The file rows below a folder, by name as stored, with their parent: the
// names one after another in one text, the rows sorted by name (among equal
// names, the one read first comes first and is the one found).
class FileRows {
 public:
  void add(std::string_view name, int64_t parentID) {
    rows_.push_back({names_.size(), name.size(), parentID});
    names_ += name;
  }
  void sort() {
    std::stable_sort(rows_.begin(), rows_.end(), [this](const Row& a, const Row& b) { return name(a) < name(b); });
  }
  bool empty() const { return rows_.empty(); }
  // The parent of the row named name, or null.
  const int64_t* find(std::string_view wanted) const {
    const auto at = std::lower_bound(rows_.begin(), rows_.end(), wanted,
                                     [this](const Row& r, std::string_view n) { return name(r) < n; });
    return at != rows_.end() && name(*at) == wanted ? &at->parentID : nullptr;
  }

 private:
  struct Row {
    size_t at, size;
    int64_t parentID;
  };
  std::string_view name(const Row& r) const { return std::string_view(names_).substr(r.at, r.size); }
  std::string names_;
  std::vector<Row> rows_;
};

// One folder's files on their way into ScanFileList.
struct FolderBatch {
  SettingsCatalogues& catalogues;
  ScanState& state;
  const std::string& folder;
  int64_t folderID = 0;
  bool namesRead = false;
  FileRows fileRows;
};

// The folder's own row exists, made (with its missing parents) when it did
// not. False after a failure, logged by the lookups.
bool folderRowReady(FolderBatch& b) {
  if (b.folderID == b.state.lastParentID) return true;
  int64_t rowID = 0, rowParent = 0, ignored = 0;
  const int rc = folderQuery(b.catalogues.fsDB, "SELECT dirID, parentID FROM Dirs WHERE dirID=? AND type=0;", "2v",
                             b.folder, rowID, rowParent, b.folderID);
  if (rc == SQLITE_ROW) return true;
  return rc == SQLITE_DONE && insertFolderinFSDB(b.catalogues, b.folder, rowID, ignored, kFSDBFolder) == 0;
}

constexpr const char* kFolderFileNames = "SELECT name, parentID FROM Dirs WHERE dirID=? AND type=1;";

// Reads the names of the folder's file rows in one query. 0, or the error.
int folderFileNames(FolderBatch& b) {
  DBStatement& st = b.state.folderQueries[kFolderFileNames];
  if (!st.ok() && st.prepare(b.catalogues.fsDB.db, kFolderFileNames) != SQLITE_OK) return st.prepareResult();
  int rc = st.bind(1, b.folderID);
  while (rc == SQLITE_OK && (rc = st.step()) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
    const size_t size = text != nullptr ? static_cast<size_t>(sqlite3_column_bytes(st.get(), 0)) : 0;
    b.fileRows.add(std::string_view(text != nullptr ? text : "", size), st.int64At(1));
    rc = SQLITE_OK;
  }
  st.reset();
  b.fileRows.sort();
  return rc == SQLITE_DONE ? 0 : rc;
}

// The file's Dirs row exists below the folder's, made when it did not. A
// name found among the folder's rows needs no query; one that is not (a new
// file, or a name that reads back altered) is looked up exactly as a lone
// file is, unless the folder has no file rows at all. 0, or 1.
int fileRowReady(FolderBatch& b, const std::string& fullPath, const ScanFolderFile& file, int64_t& parentID) {
  if (b.namesRead) {
    if (const int64_t* found = b.fileRows.find(file.name); found != nullptr) {
      parentID = *found;
      return 0;
    }
    if (b.fileRows.empty()) {
      parentID = b.folderID;
      return insertDirsRow(b.catalogues.fsDB, fullPath, file.fileID, b.folderID, file.name, kFSDBFile) == 0 ? 0 : 1;
    }
  }
  // The folder row is known to exist: the lone-file path asks no more.
  b.state.lastParentID = b.folderID;
  int64_t id = 0;
  return insertFolderinFSDB(b.catalogues, fullPath, id, parentID, kFSDBFile);
}

}  // namespace

int isDirectory(const std::string& path) {
  platform::FileInfo info = platform::statFollowingLinks(path);
  return info.exists && info.isDir ? 1 : 0;
}

int insertFolderinFSDB(SettingsCatalogues& catalogues, const std::string& path, int64_t& id, int64_t& parentID,
                       int type) {
  id = parentID = 0;
  std::string entry = path;
  if (type == kFSDBFolder && (entry.empty() || entry.back() != '/')) entry += '/';
  const std::string parent = parentText(entry);
  int64_t entryID = 0, parentKey = 0;
  if (entry.empty() || pathID64(entry, entryID) != 0) return 1;
  if (!parent.empty() && pathID64(parent, parentKey) != 0) return 1;
  const std::string name = lastComponent(entry);

  auto guard = lockDB(catalogues.fsDB);
  ScanState& state = scanState(catalogues.fsDB);
  int64_t known = parentKey == state.lastParentID ? parentKey : 0;
  int64_t rowID = 0, rowParent = 0, ignored = 0;
  if (type == kFSDBFile && known == 0 && !parent.empty()) {
    int rc = folderQuery(catalogues.fsDB, "SELECT dirID, parentID FROM Dirs WHERE dirID=? AND type=0;", "2v", path,
                         rowID, rowParent, parentKey);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return 1;
    if (rc == SQLITE_ROW)
      known = parentKey;
    else if (insertFolderinFSDB(catalogues, parent, known, ignored, kFSDBFolder) != 0)
      return 1;
  }
  int rc =
      type == kFSDBFolder
          ? folderQuery(catalogues.fsDB,
                        // A folder's row carries the identifier of its
                        // own path: the index on dirID finds it among the
                        // parent's many children at once.
                        "SELECT dirID, parentID FROM Dirs WHERE dirID=? AND parentID=? AND name=? COLLATE BINARY AND "
                        "type=?;",
                        "1", path, rowID, rowParent, entryID, parentKey, name, type)
          // The NOCASE comparison lets the index (dirID,name,type) find the
          // few rows that differ at most in case; the BINARY one picks the
          // exact name. Without it every file of the folder is read.
          : folderQuery(catalogues.fsDB,
                        "SELECT dirID, parentID FROM Dirs WHERE dirID=? AND name=? AND name=? COLLATE BINARY AND "
                        "type=?;",
                        "1", path, rowID, rowParent, parentKey, name, name, type);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return 1;
  if (rc == SQLITE_ROW && rowID != 0) {
    known = rowParent;
  } else {
    if (known == 0 && !parent.empty() && insertFolderinFSDB(catalogues, parent, known, ignored, kFSDBFolder) != 0)
      return 1;
    if (insertDirsRow(catalogues.fsDB, entry, entryID, known, name, type) != 0) return 1;
  }
  id = entryID;
  parentID = known;
  state.lastParentID = parentKey;
  return 0;
}

int recordFolderInFSDB(SettingsCatalogues& catalogues, const std::string& folder, const platform::FileInfo& info) {
  auto guard = lockDB(catalogues.fsDB);
  int64_t id = 0, parentID = 0;
  if (insertFolderinFSDB(catalogues, folder, id, parentID, kFSDBFolder) != 0) return 1;
  // Written only when it changed: an unchanged folder costs a lookup.
  static constexpr const char* kUpdate =
      "UPDATE Dirs SET permission=?1 WHERE dirID=?2 AND type=0 AND permission IS NOT ?1;";
  DBStatement& st = scanStatement(catalogues.fsDB, kUpdate);
  int rc = st.ok() ? st.bindAll(permissionValue(info), id) : st.prepareResult();
  if (rc == SQLITE_OK) rc = st.step();
  st.reset();
  if (rc == SQLITE_DONE) return 0;
  dbLog(5, "ERROR - recordFolderInFSDB() [%s] SQL[%s] rc[%d]", folder.c_str(), kUpdate, rc);
  return 1;
}

bool KnownSubfolders::recorded(int64_t id, std::string_view name, const platform::FileInfo& info) const {
  const int64_t permission = permissionValue(info);
  bool found = false;
  for (auto [at, end] = rows.equal_range(id); at != end; ++at) {
    // Every row of the folder keeps its value: one that differs is updated.
    if (at->second.permission != permission) return false;
    found = found || at->second.name == name;
  }
  return found;
}

int readKnownSubfoldersFSDB(SettingsCatalogues& catalogues, const std::string& folder, KnownSubfolders& known) {
  known.rows.clear();
  int64_t folderID = 0;
  if (folderID64(folder, folderID) != 0) return SQLITE_MISUSE;
  static constexpr const char* kSubfolders =
      "SELECT dirID, name, permission FROM Dirs WHERE parentID=? AND type=0;";
  auto guard = lockDB(catalogues.fsDB);
  DBStatement& st = scanStatement(catalogues.fsDB, kSubfolders);
  int rc = st.ok() ? st.bindAll(folderID) : st.prepareResult();
  while (rc == SQLITE_OK && (rc = st.step()) == SQLITE_ROW) {
    // A NULL permission is no value a folder met has (they are never
    // negative): its row is updated as before.
    known.rows.emplace(st.int64At(0), KnownSubfolder{st.textAt(1), st.isNullAt(2) ? -1 : st.int64At(2)});
    rc = SQLITE_OK;
  }
  st.reset();
  if (rc == SQLITE_DONE) return 0;
  known.rows.clear();
  return rc;
}

uint64_t selectFileInFSDB(SettingsCatalogues& catalogues, const std::string& fullPath, const std::string& folder,
                          const std::string& name, int64_t vssID, uint64_t& errors, int compression,
                          const platform::FileInfo* info, int64_t simulatedDate, bool finish) {
  auto guard = lockDB(catalogues.fsDB);
  ScanState& state = scanState(catalogues.fsDB);
  if (finish) {
    state.scanFileInsert.finalize();
    if (remakeDirsIndexes(catalogues.fsDB, state) != 0) ++errors;
    if (endScanTransaction(catalogues) != 0) ++errors;
    state.lastParentID = -1;
    return errors;
  }
  const platform::FileInfo attributes = attributesOf(fullPath, info);
  RowIdentifiers ids;
  ids.made = pathID64(fullPath, ids.fileID) == 0 && folderID64(folder, ids.folderID) == 0;
  int stage = 0;
  ScanFileRow row =
      scanFileRow(catalogues, fullPath, folder, name, vssID, compression, attributes, simulatedDate, ids, stage);
  if (stage == 0 && prepareScanInsert(catalogues, state) != 0) stage = 1;
  int64_t ignored = 0;
  if (stage == 0 && insertFolderinFSDB(catalogues, fullPath, ignored, row.parentID, kFSDBFile) != 0) {
    logFolderFailure(row, fullPath);
    ++errors;
    return 1;
  }
  return finishScanFile(state, row, fullPath, attributes, 0, stage, errors) ? errors : 1;
}

uint64_t selectFolderFilesInFSDB(SettingsCatalogues& catalogues, const std::string& folder,
                                 const std::vector<ScanFolderFile>& files, int64_t vssID, uint64_t& errors,
                                 int compression, int64_t simulatedDate) {
  if (files.empty()) return errors;
  auto guard = lockDB(catalogues.fsDB);
  ScanState& state = scanState(catalogues.fsDB);
  FolderBatch batch{catalogues, state, folder, 0, false, {}};
  const bool ready = folderID64(folder, batch.folderID) == 0 && prepareScanInsert(catalogues, state) == 0;
  const bool folderRow = ready && folderRowReady(batch);
  // Without the names every file is looked up on its own, as a lone file is.
  batch.namesRead = folderRow && folderFileNames(batch) == 0;
  std::string fullPath = folder;  // one buffer for the folder's file paths
  for (const ScanFolderFile& file : files) {
    fullPath.resize(folder.size());
    fullPath += file.name;
    int stage = ready ? 0 : 1;
    const RowIdentifiers ids{file.fileID, batch.folderID, file.identified};
    ScanFileRow row =
        scanFileRow(catalogues, fullPath, folder, file.name, vssID, compression, file.info, simulatedDate, ids, stage);
    if (stage == 0 && (!folderRow || fileRowReady(batch, fullPath, file, row.parentID) != 0)) {
      logFolderFailure(row, fullPath);
      ++errors;
      continue;
    }
    finishScanFile(state, row, fullPath, file.info, file.folderInode, stage, errors);
  }
  if (folderRow) state.lastParentID = batch.folderID;
  return errors;
}

int recordedVersionFound(SettingsCatalogues& catalogues, bool fuzzyDates, int64_t fileID,
                         const platform::FileInfo& info, bool& found) {
  found = false;
  auto guard = lockDB(catalogues.fsDB);
  DBStatement& st =
      scanStatement(catalogues.fsDB, fuzzyDates ? "SELECT 1 FROM Files WHERE fileID=? AND bytes=? AND "
                                                  "(date>>11)=(?>>11) AND inodeID!=0 LIMIT 1;"
                                                : "SELECT 1 FROM Files WHERE fileID=? AND bytes=? AND date=? AND "
                                                  "inodeID!=0 LIMIT 1;");
  int rc = st.ok() ? st.bindAll(fileID, static_cast<int64_t>(info.size), catalogueDate(info)) : st.prepareResult();
  if (rc == SQLITE_OK) rc = st.step();
  st.reset();
  found = rc == SQLITE_ROW;
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? 0 : rc;
}

uint64_t selectLinkInFSDB(SettingsCatalogues& catalogues, bool fuzzyDates, const std::string& linkPath,
                          const std::string& target, int linkType, uint64_t& errors, const platform::FileInfo* info,
                          int& targetSeen) {
  targetSeen = 0;
  const auto [linkID, date, permission] = linkEntry(linkPath, info);
  auto guard = lockDB(catalogues.fsDB);
  bool exists = false;
  int rc = noteLinkTarget(catalogues, target, targetSeen);
  if (rc == 0) rc = linkVersionExists(catalogues, fuzzyDates, linkID, target, date, exists);
  if (rc != 0) {
    dbLog(1, "Internal error (SQL %d - 2) encountered when querying for presence of folder [%s] in fs.db", rc,
          linkPath.c_str());
    ++errors;
    return 1;
  }
  if (exists) return errors;
  int64_t ignored = 0, parentID = 0;
  if (insertFolderinFSDB(catalogues, linkPath, ignored, parentID, kFSDBLink) != 0) {
    reportNotRecorded(linkPath);
    ++errors;
    return 1;
  }
  static constexpr const char* insert =
      "INSERT INTO Links (linkID,dirID,date,type,target,permission,backup_date,delete_date) values "
      "(?,?,?,?,?,?,0,0);";
  DBStatement& st = scanStatement(catalogues.fsDB, insert);  // prepared once a scan: one runs for every link
  rc = st.ok() ? st.bindAll(linkID, parentID, date, linkType, target, permission) : st.prepareResult();
  if (rc == SQLITE_OK) rc = st.step();
  st.reset();
  if (rc == SQLITE_DONE) return errors;
  dbLog(5, "ERROR [%s] [%lld] SQL[%s]", linkPath.c_str(), static_cast<long long>(linkID), insert);
  reportNotRecorded(linkPath);
  ++errors;
  return 1;
}

uint64_t unSelectLinkInFSDB(SettingsCatalogues& catalogues, const std::string& linkPath, const std::string& target,
                            uint64_t& errors, const platform::FileInfo* info, int& targetSeen) {
  targetSeen = 0;
  const LinkEntry link = linkEntry(linkPath, info);
  auto guard = lockDB(catalogues.fsDB);
  if (noteLinkTarget(catalogues, target, targetSeen) != 0) ++errors;
  if (link.linkID == 0) return errors;
  if (runBound(catalogues.fsDB, "DELETE FROM Links WHERE linkID=? AND target=? COLLATE BINARY AND date=?;", link.linkID,
               target, link.date) != 0)
    ++errors;
  DBStatement st(catalogues.fsDB.db, "UPDATE Dirs SET linkID=0 WHERE linkID=?;");
  int rc = st.ok() ? st.bindAll(link.linkID) : st.prepareResult();
  if (rc != SQLITE_OK || st.step() != SQLITE_DONE) ++errors;
  return errors;
}

uint64_t unSelectFileInFSDB(SettingsCatalogues& catalogues, int32_t retentionDays, const std::string& path,
                            uint64_t& errors, bool finish) {
  auto guard = lockDB(catalogues.fsDB);
  ScanState& state = scanState(catalogues.fsDB);
  if (finish) {
    state.unselectDelete.finalize();
    state.unselectUpdate.finalize();
    state.unselectScanned.finalize();
    if (remakeDirsIndexes(catalogues.fsDB, state) != 0) ++errors;
    if (endScanTransaction(catalogues) != 0) ++errors;
    return errors;
  }
  int64_t fileID = 0;
  if (pathID64(path, fileID) != 0) {
    ++errors;
    return 1;
  }
  const long long id = static_cast<long long>(fileID);
  if (!state.unselectDelete.ok() && prepareUnselect(catalogues, retentionDays, state) != 0) {
    dbLog(5, "SQL ERROR DELETE [%s] SQL [%s] fileID:%lld", path.c_str(), kUnselectDelete, id);
    ++errors;
    return 1;
  }
  DBStatement& del = state.unselectDelete;
  int rc = del.bindAll(fileID);
  if (rc == SQLITE_OK) rc = del.step();
  del.reset();
  if (rc != SQLITE_DONE) {
    dbLog(5, "SQL ERROR(1) returned %d DELETE [%s] SQL [%s] fileID:%lld", rc, path.c_str(), kUnselectDelete, id);
    dbLog(5, "SQL ERROR DELETE [%s] SQL [%s] fileID:%lld", path.c_str(), kUnselectDelete, id);
    ++errors;
    return 1;
  }
  DBStatement& update = state.unselectUpdate;
  rc = update.bindAll(fileID, state.retentionDate);
  if (rc == SQLITE_OK) rc = update.step();
  update.reset();
  if (rc != SQLITE_DONE) {
    // A version left unmarked would never age away: counted, not passed over.
    dbLog(5, "SQL ERROR(2) returned %d DELETE [%s] SQL [%s] fileID:%lld", rc, path.c_str(), kUnselectUpdate, id);
    ++errors;
  }
  if (!state.unselectScanned.ok()) return errors;
  DBStatement& scanned = state.unselectScanned;
  rc = scanned.bindAll(fileID);
  if (rc == SQLITE_OK) rc = scanned.step();
  scanned.reset();
  if (rc != SQLITE_DONE) {
    dbLog(5, "SQL ERROR(3) returned %d DELETE [%s] SQL [%s] fileID:%lld", rc, path.c_str(), kUnselectScanned, id);
    ++errors;
  }
  return errors;
}

// The backup records its links one after another: the statement is prepared
// once for the connection.
int setLinkBackupDateInFSDB(SettingsCatalogues& catalogues, int64_t linkID, int64_t backupDate) {
  static constexpr const char* kSql = "UPDATE Links SET backup_date=? WHERE linkID=? AND backup_date=0;";
  DBHandle& h = catalogues.fsDB;
  auto guard = lockDB(h);
  DBStatement& st = scanState(h).folderQueries[kSql];
  if (!st.ok()) (void)st.prepare(h.db, kSql);  // the result stays as prepareResult()
  const int rc = st.ok() ? st.bindAll(backupDate, linkID) : st.prepareResult();
  const bool done = rc == SQLITE_OK && st.step() == SQLITE_DONE;
  st.reset();
  return done ? 0 : 1;
}

namespace {

constexpr const char* kQueuedDelete = "DELETE FROM Files WHERE inodeID=0;";

// Deletes the versions still queued from the last scan. When they are most
// of Files (every file of a scan that was never backed up, as after "-sel"),
// the rows go without their indexes, which come back over what is left: one
// transaction, so the catalogue never stays without them. 0, or the error.
int deleteQueuedVersions(DBHandle& h) {
  const int64_t queued = queryCount(h.db, "SELECT COUNT(*) FROM Files WHERE inodeID=0;");
  const int64_t stored = queryCount(h.db, "SELECT COUNT(*) FROM Files;");
  if (queued < 1000 || queued * 2 < stored || !filesIndexesAsMerged(h.db)) return execSQLRetry(h.db, kQueuedDelete);
  DBTransaction batch(h);
  if (batch.beginResult() != 0) return execSQLRetry(h.db, kQueuedDelete);
  if (const int rc = dropFilesIndexes(h); rc != 0) return rc;
  if (execSQLRetry(h.db, kQueuedDelete) != 0) return 1;  // rolled back with the drops
  if (const int rc = createFilesIndexes(h); rc != 0) return rc;
  return batch.commit();
}

// One row's fileID; with the Dirs rows, whether the row is a file's
// (type 1).
struct IDRow {
  int64_t id = 0;
  bool fileRow = false;
};

// The fileIDs of a table (and the type with the Dirs rows), by fileID.
// False when one cannot be compared in memory exactly as SQLite compares it
// (a value that is no integer) or the read failed.
bool idRows(sqlite3* db, const char* columns, int count, const char* from, std::vector<IDRow>& out) {
  const RowTake take = [&out, count](sqlite3_value** v) {
    if (sqlite3_value_type(v[0]) != SQLITE_INTEGER) return false;
    const bool fileRow = count > 1 && sqlite3_value_type(v[1]) == SQLITE_INTEGER && sqlite3_value_int64(v[1]) == 1;
    out.push_back({sqlite3_value_int64(v[0]), fileRow});
    return true;
  };
  if (!eachRow(db, columns, count, from, take)) return false;
  const auto byID = [](const IDRow& a, const IDRow& b) { return a.id < b.id; };
  if (!std::is_sorted(out.begin(), out.end(), byID)) std::sort(out.begin(), out.end(), byID);
  return true;
}

// Whether the clean-up's first two steps would delete nothing: every version
// in Files has a Dirs row of its fileID, and every file row of Dirs a
// version. Both are read once through their fileID indexes, where the
// statements look one table up for each row of the other (seconds at a
// million files). False when a row would go or it cannot tell: the
// statements decide then.
bool filesAndDirsMatch(sqlite3* db) {
  std::vector<IDRow> files, dirs;
  if (!idRows(db, "fileID", 1, "FROM Files WHERE fileID IS NOT NULL;", files) ||
      !idRows(db, "fileID,type", 2, "FROM Dirs WHERE fileID IS NOT NULL;", dirs))
    return false;
  auto f = files.begin(), d = dirs.begin();
  while (f != files.end() || d != dirs.end()) {
    const int64_t id = d == dirs.end() || (f != files.end() && f->id < d->id) ? f->id : d->id;
    bool versions = false, rows = false, fileRows = false;
    for (; f != files.end() && f->id == id; ++f) versions = true;
    for (; d != dirs.end() && d->id == id; ++d) {
      rows = true;
      fileRows = fileRows || d->fileRow;
    }
    if (versions != rows && (versions || fileRows)) return false;
  }
  return true;
}

}  // namespace

int cleanUpFSDB(SettingsCatalogues& catalogues) {
  static constexpr std::array<std::pair<const char*, const char*>, 3> kSteps{{
      // Each row asks the other table's fileID index, instead of both
      // tables being read whole into a list for every scan.
      {"DELETE FROM Files WHERE fileID IS NOT NULL AND NOT EXISTS (SELECT 1 FROM Dirs d WHERE "
       "d.fileID=Files.fileID);",
       "0a-ERROR SQL [%s]"},
      {"DELETE FROM Dirs WHERE type=1 AND fileID IS NOT NULL AND NOT EXISTS (SELECT 1 FROM Files f WHERE "
       "f.fileID=Dirs.fileID);",
       "0a-ERROR SQL [%s]"},
      {"DELETE FROM Dirs WHERE fileID=0 AND type=1;", "a-ERROR SQL [%s]"},
  }};
  auto guard = lockDB(catalogues.fsDB);
  // A new scan begins: what the last one knew about folder rows may be gone.
  scanState(catalogues.fsDB).lastParentID = -1;
  scanState(catalogues.fsDB).scanned.clear();
  // The lookups need the fileID index, which a merge cut short may have left
  // dropped; any merge makes it again, so this costs nothing extra.
  reportIndexChange(catalogues.fsDB, createFilesIndexes(catalogues.fsDB));
  const bool matched = filesAndDirsMatch(catalogues.fsDB.db);
  for (const auto& [sql, line] : kSteps) {
    if (matched && sql != kSteps.back().first) continue;  // they would delete nothing
    if (execSQLRetry(catalogues.fsDB.db, sql) != 0) {
      dbLog(5, line, sql);
      return 1;
    }
  }
  return 0;
}

const ScannedFile* ScannedFiles::find(int64_t fileID) const {
  const auto at = std::lower_bound(files.begin(), files.end(), fileID,
                                   [](const ScannedFile& f, int64_t id) { return f.fileID < id; });
  return at != files.end() && at->fileID == fileID ? &*at : nullptr;
}

ScannedFiles takeScannedFiles(SettingsCatalogues& catalogues) {
  ScannedFiles out;
  {
    auto guard = lockDB(catalogues.fsDB);
    out.files.swap(scanState(catalogues.fsDB).scanned);
  }
  // A file added twice keeps what the scan saw last, as the merge keeps
  // its last ScanFileList row.
  std::stable_sort(out.files.begin(), out.files.end(),
                   [](const ScannedFile& a, const ScannedFile& b) { return a.fileID < b.fileID; });
  size_t kept = 0;
  for (const ScannedFile& f : out.files) {
    if (kept > 0 && out.files[kept - 1].fileID == f.fileID)
      out.files[kept - 1] = f;
    else
      out.files[kept++] = f;
  }
  out.files.resize(kept);
  return out;
}

int dropQueuedVersionsFSDB(SettingsCatalogues& catalogues) {
  auto guard = lockDB(catalogues.fsDB);
  if (deleteQueuedVersions(catalogues.fsDB) == 0) return 0;
  dbLog(5, "c-ERROR SQL [%s]", kQueuedDelete);
  return 1;
}

int keepSelectedFilesFSDB(SettingsCatalogues& catalogues) {
  static constexpr const char* kKeep =
      "CREATE TEMP TABLE SelectedFiles AS SELECT DISTINCT fileID FROM ScanFileList;";
  auto guard = lockDB(catalogues.fsDB);
  int rc = execSQLRetry(catalogues.fsDB, "DROP TABLE IF EXISTS temp.SelectedFiles;");
  if (rc == 0) rc = execSQLRetry(catalogues.fsDB, kKeep);
  if (rc != 0) dbLog(5, "c-ERROR SQL [%s] returned %d", kKeep, rc);
  return rc;
}

}  // namespace vorn
