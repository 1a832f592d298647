#include "engine/foundation/catalogue/fs_db.h"

#include <string>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_schema.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/keys/digests.h"
#include "engine/foundation/log/logger.h"

namespace vorn {

namespace {

constexpr const char* kSums =
    "CREATE TABLE IF NOT EXISTS Sums (sumID INTEGER, i1 INTEGER, i2 INTEGER, i3 INTEGER, i4 INTEGER);";
constexpr const char* kFiles =
    "CREATE TABLE IF NOT EXISTS Files (fileID INTEGER, inodeID INTEGER, shareBytes INTEGER, sumID INTEGER, "
    "dirID INTEGER, vssID INTEGER, bytes INTEGER, date INTEGER, backup_date INTEGER, share_date INTEGER, "
    "compress INTEGER, efs_encrypted INTEGER, delete_date INTEGER, permission INTEGER);";
constexpr const char* kScanFileList =
    "CREATE TABLE IF NOT EXISTS ScanFileList (fileID INTEGER, dirID INTEGER, parentID INTEGER, dir TEXT, "
    "name TEXT, vssID INTEGER, bytes INTEGER, date INTEGER, compress INTEGER, efs_encrypted INTEGER, "
    "permission INTEGER);";
constexpr const char* kTempScanFileList =
    "CREATE TEMP TABLE IF NOT EXISTS ScanFileList (fileID INTEGER, dirID INTEGER, parentID INTEGER, dir TEXT, "
    "name TEXT, vssID INTEGER, bytes INTEGER, date INTEGER, compress INTEGER, efs_encrypted INTEGER, "
    "permission INTEGER);";
// The scan's own list is looked up by file only (the merge's comparisons
// with Files, its duplicate check); nothing asks it by folder, so it has no
// index by folder to build after every scan.
constexpr const char* kScanListIndex =
    "CREATE INDEX IF NOT EXISTS temp.ix_multi2S ON ScanFileList (fileID,bytes,date);";

constexpr const char* kScanLinkList = "CREATE TABLE IF NOT EXISTS ScanLinkList (linkID INTEGER);";
constexpr const char* kTempScanLinkList = "CREATE TEMP TABLE IF NOT EXISTS ScanLinkList (linkID INTEGER);";
constexpr const char* kLinks =
    "CREATE TABLE IF NOT EXISTS Links (linkID INTEGER, target TEXT COLLATE NOCASE, dirID INTEGER, date INTEGER, "
    "backup_date INTEGER, type INTEGER, permission INTEGER);";
constexpr const char* kDirs =
    "CREATE TABLE IF NOT EXISTS Dirs (dirID INTEGER, parentID INTEGER, fileID INTEGER, linkID INTEGER, "
    "name TEXT COLLATE NOCASE, path TEXT COLLATE NOCASE, type INTEGER, permission INTEGER);";
constexpr const char* kVSS = "CREATE TABLE IF NOT EXISTS VSS (vssID INTEGER, name TEXT COLLATE NOCASE);";

int sumsAndFiles(DBHandle& h) {
  int rc = schemaRequired(h, kSums);
  if (rc != 0) return rc;
  schemaOptional(h, {"CREATE INDEX IF NOT EXISTS ix_sumID ON Sums (sumID);",
                     "CREATE INDEX IF NOT EXISTS ix_is ON Sums (i1, i2, i3, i4);"});
  rc = schemaRequired(h, kFiles);
  if (rc != 0) return rc;
  schemaOptional(h, {"ALTER TABLE Files ADD COLUMN delete_date INTEGER DEFAULT 0;",
                     "ALTER TABLE Files ADD COLUMN permission INTEGER DEFAULT 0;",
                     "ALTER TABLE Files ADD COLUMN ver INTEGER DEFAULT 0;"});
  return 0;
}

// Empties a scan work table. An empty table is left alone, so that opening a
// catalogue that needs nothing does not write to it. 0, or the failure of the
// deletion: rows left from an earlier scan must not reach this one's merge.
int emptyWorkTable(DBHandle& h, const char* hasRows, const char* deleteAll) {
  auto guard = lockDB(h);
  DBStatement st(h.db, hasRows);
  if (st.ok() && st.step() == SQLITE_ROW && st.intAt(0) == 0) return 0;
  st.finalize();
  return execSQLRetry(h.db, deleteAll);
}

// The list of one scan lives in the connection's temporary schema, which
// shadows the stored table of the same name: it is rebuilt by every scan and
// read only by that scan's merge, so writing it into fs.db (and its journal)
// and emptying it again on every run bought nothing. Whatever a crash cuts
// short, the next scan starts from an empty list, as before.
int scanFileListInTemp(DBHandle& h) {
  auto guard = lockDB(h);
  // In memory, with its rollback journal: a temporary file would take every
  // page of the list again when the scan drops it.
  (void)execSQL(h.db, "PRAGMA temp_store=MEMORY;", true);  // only where it is kept: speed, not content
  int rc = schemaRequiredAll(h, {kTempScanFileList, kScanListIndex});
  if (rc != 0) return rc;
  return emptyWorkTable(h, "SELECT EXISTS (SELECT 1 FROM temp.ScanFileList);", "DELETE FROM temp.ScanFileList;");
}

// The link targets one scan reached live beside its file list, for the same
// reason: a scan that meets a link to a folder would otherwise write fs.db,
// and the next open write it again to empty the list, on a run that changed
// nothing. An fs.db that no commit reached keeps its look, and with it the
// roll-up's and the archive's proof that it is as they last saw it.
int scanLinkListInTemp(DBHandle& h) {
  auto guard = lockDB(h);
  const int rc = schemaRequired(h, kTempScanLinkList);
  if (rc != 0) return rc;
  return emptyWorkTable(h, "SELECT EXISTS (SELECT 1 FROM temp.ScanLinkList);", "DELETE FROM temp.ScanLinkList;");
}

}  // namespace

int prepareScanTables(DBHandle& h) {
  int rc = schemaRequired(h, kScanFileList);
  if (rc != 0) return rc;
  schemaOptional(h, {"ALTER TABLE ScanFileList ADD COLUMN dirID INTEGER;",
                     "ALTER TABLE ScanFileList ADD COLUMN parentID INTEGER;",
                     "ALTER TABLE ScanFileList ADD COLUMN date INTEGER;",
                     "ALTER TABLE ScanFileList ADD COLUMN permission INTEGER;",
                     "CREATE INDEX IF NOT EXISTS ix_multi1S ON ScanFileList (dirID,fileID);",
                     "CREATE INDEX IF NOT EXISTS ix_dirIDS ON ScanFileList (dirID);",
                     "CREATE INDEX IF NOT EXISTS ix_multi2S ON ScanFileList (fileID,bytes,date);"});
  // Rows an earlier build left in the stored table are emptied once; the
  // scan itself fills the connection's own copy below.
  rc = emptyWorkTable(h, "SELECT EXISTS (SELECT 1 FROM main.ScanFileList);", "DELETE FROM main.ScanFileList;");
  if (rc != 0) return rc;
  rc = scanFileListInTemp(h);
  if (rc != 0) return rc;
  rc = schemaRequired(h, kScanLinkList);
  if (rc != 0) return rc;
  rc = emptyWorkTable(h, "SELECT EXISTS (SELECT 1 FROM main.ScanLinkList);", "DELETE FROM main.ScanLinkList;");
  if (rc != 0) return rc;
  return scanLinkListInTemp(h);
}

namespace {

int linksDirsVSS(DBHandle& h) {
  schemaOptional(h, {kLinks, "ALTER TABLE Links ADD COLUMN delete_date INTEGER;",
                     "ALTER TABLE Links ADD COLUMN permission INTEGER;",
                     "CREATE INDEX IF NOT EXISTS ix_linkID ON Links (linkID);",
                     "CREATE INDEX IF NOT EXISTS ix_multi1L ON Links (linkID,date);",
                     "CREATE INDEX IF NOT EXISTS ix_multi3L ON Links (linkID,backup_date);"});
  int rc = schemaRequired(h, kDirs);
  if (rc != 0) return rc;
  schemaOptional(h, {"ALTER TABLE Dirs ADD COLUMN permission INTEGER;"});
  reportIndexChange(h, createDirsIndexes(h));
  rc = schemaRequired(h, kVSS);
  if (rc != 0) return rc;
  schemaOptional(h, {"CREATE INDEX IF NOT EXISTS ix_vssID ON VSS (vssID);"});
  return 0;
}

}  // namespace

int openFSDB(const std::string& path, DBHandle& h, int journalType, bool onDisk) {
  int rc = openCatalogueHandle(h, path, onDisk);
  if (rc != 0) return rc;
  rc = catalogueSettings(h);
  if (rc != 0) return rc;
  setJournalMode(h, journalType);
  rc = sumsAndFiles(h);
  if (rc == 0) rc = prepareScanTables(h);
  if (rc == 0) rc = linksDirsVSS(h);
  return rc;
}

int unindexScanFileList(DBHandle& h) {
  return schemaOptional(h, {"DROP INDEX IF EXISTS temp.ix_multi1S;", "DROP INDEX IF EXISTS temp.ix_dirIDS;",
                            "DROP INDEX IF EXISTS temp.ix_multi2S;"});
}

int indexScanFileList(DBHandle& h) {
  return schemaOptional(h, {kScanListIndex});
}

int compactFSDB(DBHandle& h) {
  auto guard = lockDB(h);
  if (h.db == nullptr) return SQLITE_MISUSE;
  (void)execSQL(h.db, "DROP TABLE IF EXISTS temp.ScanFileList;", true);  // a failure fails the VACUUM
  const int rc = execSQLRetryQuiet(h, "VACUUM;");
  const int remade = scanFileListInTemp(h);
  return rc != 0 ? rc : remade;
}

int reportIndexChange(const DBHandle& h, int rc) {
  if (rc != 0)
    logMessage(nullptr, kLogError, "Could not change the indexes of the catalogue [%s] (SQL %d)", h.path.c_str(), rc);
  return rc;
}

int createDirsIndexes(DBHandle& h) {
  return schemaSteps(h, {"CREATE INDEX IF NOT EXISTS ix2_dirID ON Dirs (parentID,dirID,type);",
                            "CREATE INDEX IF NOT EXISTS ix5_dirID ON Dirs (dirID,fileID,type);",
                            "CREATE INDEX IF NOT EXISTS ix3_dirID ON Dirs (dirID,name,type);",
                            "CREATE INDEX IF NOT EXISTS ix4_dirID ON Dirs (dirID,type);",
                            "CREATE INDEX IF NOT EXISTS ix6_dirID ON Dirs (fileID,type);"});
}

int dropDirsIndexes(DBHandle& h) {
  return schemaSteps(h, {"DROP INDEX IF EXISTS ix2_dirID;", "DROP INDEX IF EXISTS ix5_dirID;",
                            "DROP INDEX IF EXISTS ix3_dirID;", "DROP INDEX IF EXISTS ix4_dirID;",
                            "DROP INDEX IF EXISTS ix6_dirID;"});
}

int setDirsIndexesAside(DBHandle& h) {
  return schemaSteps(h, {"DROP INDEX IF EXISTS ix5_dirID;", "DROP INDEX IF EXISTS ix4_dirID;",
                            "DROP INDEX IF EXISTS ix6_dirID;"});
}

int createFilesIndexes(DBHandle& h) {
  return schemaSteps(h, {"CREATE INDEX IF NOT EXISTS ix_fileID ON Files (fileID,dirID,bytes,date,inodeID);",
                            "CREATE INDEX IF NOT EXISTS ix_fileID2 ON Files (inodeID,fileID,dirID,bytes);",
                            "CREATE INDEX IF NOT EXISTS ix_inodeID ON Files (inodeID);",
                            "CREATE INDEX IF NOT EXISTS ix_multia ON Files (fileID,inodeID);",
                            "CREATE INDEX IF NOT EXISTS ix_multi2a ON Files (sumID,fileID,date);",
                            "CREATE INDEX IF NOT EXISTS ix_fileID4 ON Files (fileID);",
                            "CREATE INDEX IF NOT EXISTS ix_multi3 ON Files (inodeID,date);",
                            "CREATE INDEX IF NOT EXISTS ix_multi4 ON Files (inodeID,backup_date);",
                            "CREATE INDEX IF NOT EXISTS ix_multi5 ON Files (fileID,bytes,date);"});
}

// Drops every index createFilesIndexes makes, so the bulk insert of the merge
// maintains none of them, and the older names ix_multi and ix_multi2 that
// catalogues of earlier builds may still hold.
int dropFilesIndexes(DBHandle& h) {
  return schemaSteps(h, {"DROP INDEX IF EXISTS ix_fileID;", "DROP INDEX IF EXISTS ix_fileID2;",
                            "DROP INDEX IF EXISTS ix_inodeID;", "DROP INDEX IF EXISTS ix_multi;",
                            "DROP INDEX IF EXISTS ix_multia;", "DROP INDEX IF EXISTS ix_multi2;",
                            "DROP INDEX IF EXISTS ix_multi2a;", "DROP INDEX IF EXISTS ix_fileID4;",
                            "DROP INDEX IF EXISTS ix_multi3;", "DROP INDEX IF EXISTS ix_multi4;",
                            "DROP INDEX IF EXISTS ix_multi5;"});
}

int setFilesIndexesAside(DBHandle& h) {
  return schemaSteps(h, {"DROP INDEX IF EXISTS ix_fileID;", "DROP INDEX IF EXISTS ix_fileID2;",
                            "DROP INDEX IF EXISTS ix_inodeID;", "DROP INDEX IF EXISTS ix_multi2a;",
                            "DROP INDEX IF EXISTS ix_fileID4;", "DROP INDEX IF EXISTS ix_multi3;",
                            "DROP INDEX IF EXISTS ix_multi4;", "DROP INDEX IF EXISTS ix_multi5;"});
}

int createRecordingFilesIndex(DBHandle& h) {
  return schemaSteps(h, {"CREATE INDEX IF NOT EXISTS ix_multia ON Files (fileID,inodeID);"});
}

bool filesIndexesAside(sqlite3* db) {
  const int64_t all =
      queryCount(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND tbl_name='Files' AND sql IS NOT NULL;");
  const int64_t recording =
      queryCount(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND tbl_name='Files' AND name='ix_multia';");
  return all == 1 && recording == 1;
}

bool filesIndexesAsMerged(sqlite3* db) {
  const int64_t all =
      queryCount(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND tbl_name='Files' AND sql IS NOT NULL;");
  const int64_t named = queryCount(
      db, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND tbl_name='Files' AND name IN ('ix_fileID',"
          "'ix_fileID2','ix_inodeID','ix_multia','ix_multi2a','ix_fileID4','ix_multi3','ix_multi4','ix_multi5');");
  return all == 9 && named == 9;
}

int pathID64(std::string_view path, int64_t& id) { return stringToID64(path, kIDExactCase, id); }

int folderID64(std::string_view folder, int64_t& id) {
  if (!folder.empty() && folder.back() == '/') return pathID64(folder, id);
  std::string withSlash(folder);
  withSlash += '/';
  return pathID64(withSlash, id);
}

}  // namespace vorn
