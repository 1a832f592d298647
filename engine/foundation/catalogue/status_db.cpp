/*
 * Creates or upgrades status.db and leaves its connection ready for use. openStatusDB opens the
 * file, sets the text encoding, runs createStatusTables, then createStatusIndexes, and last turns
 * on group commit. Tables come from constant CREATE statements, and ALTER statements add columns
 * that a file with an older layout lacks. A failed open, encoding or table step ends the work with
 * its code, while the results of the ALTER and index statements are ignored. The order matters:
 * added columns need their tables, and indexes need both.
 */
#include "engine/foundation/catalogue/status_db.h"

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_schema.h"

namespace vorn {

namespace {

// The progress tables of backup, restore and share share one layout.
#define VORN_PROGRESS_COLUMNS                                                                                   \
  " (sessionID INTEGER, startdate TEXT, date TEXT, perc INTEGER, stage TEXT, total_files INTEGER, "            \
  "total_bytes INTEGER, inprogress_file INTEGER, inprogress_bytes INTEGER, inprogress_name TEXT, "             \
  "cur_file_transfer_percent INTEGER, percent_files INTEGER, percent_bytes INTEGER, errors INTEGER, "          \
  "src_bytes INTEGER);"

// IF NOT EXISTS leaves a table that is already there untouched, even when its columns differ from
// this list. A column added here therefore reaches new files only; existing files need a matching
// ALTER in createStatusTables, as category has. brand is not listed: it comes from the ALTER
// there, in new and old files alike.
constexpr const char* kAccounts =
    "CREATE TABLE IF NOT EXISTS Accounts (account TEXT, computer TEXT, path TEXT, salt TEXT, password TEXT, "
    "status INTEGER, category TEXT);";
constexpr const char* kAlerts =
    "CREATE TABLE IF NOT EXISTS Alerts (alertdate TEXT, sessionID INTEGER, account TEXT, computer TEXT, "
    "type TEXT, email TEXT, subject TEXT, date TEXT);";
constexpr const char* kConnections =
    "CREATE TABLE IF NOT EXISTS Connections (date TEXT, ip TEXT, method TEXT, url TEXT, user TEXT, "
    "access TEXT);";
// date is TEXT, so ix_dateSS orders rows by string comparison, and a date range is right only
// while the text sorts in time order.
constexpr const char* kServerStats =
    "CREATE TABLE IF NOT EXISTS ServerStats (date TEXT, computerupmins INTEGER, serviceupmins INTEGER, "
    "connects INTEGER, cpu INTEGER, memMB INTEGER, readIOMB INTEGER, writeIOMB INTEGER, availRAMMB INTEGER, "
    "totalRAMMB INTEGER, availMemoryMB INTEGER, totalMemoryMB INTEGER);";
// Eight volumes are flattened into numbered groups of three columns, vol0 to vol7, which with date
// and internetInMbs makes 26 columns. A ninth volume would need three more columns here and, for
// existing files, three ALTER statements.
constexpr const char* kServerPerformance =
    "CREATE TABLE IF NOT EXISTS ServerPerformance (date TEXT, internetInMbs REAL, "
    "vol0 TEXT, read0Mbs REAL, write0Mbs REAL, vol1 TEXT, read1Mbs REAL, write1Mbs REAL, "
    "vol2 TEXT, read2Mbs REAL, write2Mbs REAL, vol3 TEXT, read3Mbs REAL, write3Mbs REAL, "
    "vol4 TEXT, read4Mbs REAL, write4Mbs REAL, vol5 TEXT, read5Mbs REAL, write5Mbs REAL, "
    "vol6 TEXT, read6Mbs REAL, write6Mbs REAL, vol7 TEXT, read7Mbs REAL, write7Mbs REAL);";
// sessionID has no PRIMARY KEY or UNIQUE, so SQLite accepts two rows with the same id, and an
// UPDATE by sessionID changes both. The columns accept NULL as well: the statement in
// unended_session.h reads errors through ifnull, so NULL becomes 1 while 3 stays 3.
constexpr const char* kSession =
    "CREATE TABLE IF NOT EXISTS Session (sessionID INTEGER, startdate TEXT, date TEXT, brand TEXT, "
    "organization TEXT, account TEXT, computer TEXT, OS TEXT, version TEXT, log TEXT, logpath TEXT, "
    "local INTEGER, remote INTEGER, operation TEXT, stage TEXT, errors INTEGER, retcode INTEGER, "
    "billcode TEXT, firstname TEXT, lastname TEXT, phone TEXT, email TEXT, quotaMB INTEGER, "
    "versions INTEGER, retention INTEGER, IP TEXT);";
constexpr const char* kMessage =
    "CREATE TABLE IF NOT EXISTS Message (sessionID INTEGER, date TEXT, type TEXT, msg TEXT, fname TEXT, "
    "msdn INTEGER);";
// Adjacent literals join into one statement, so the three progress tables differ in name only. A
// column added to the macro needs three ALTER statements for existing files, as startdate has.
constexpr const char* kBackup = "CREATE TABLE IF NOT EXISTS Backup" VORN_PROGRESS_COLUMNS;
constexpr const char* kRestore = "CREATE TABLE IF NOT EXISTS Restore" VORN_PROGRESS_COLUMNS;
constexpr const char* kShare = "CREATE TABLE IF NOT EXISTS Share" VORN_PROGRESS_COLUMNS;
constexpr const char* kSelections =
    "CREATE TABLE IF NOT EXISTS Selections (sessionID INTEGER, date TEXT, num INTEGER, op TEXT, src TEXT, "
    "sel TEXT, recursive INTEGER);";
constexpr const char* kStorage =
    "CREATE TABLE IF NOT EXISTS Storage (sessionID INTEGER, date TEXT, selected_files INTEGER, "
    "selected_bytes INTEGER, restoreable_files INTEGER, restorable_bytes INTEGER, shared_files INTEGER, "
    "shared_bytes INTEGER, local_bytes INTEGER, remote_bytes INTEGER, nBackupVaults INTEGER, "
    "nStorageVaults INTEGER);";
constexpr const char* kScan =
    "CREATE TABLE IF NOT EXISTS Scan (sessionID INTEGER, startdate TEXT, date TEXT, processed INTEGER, "
    "selnum INTEGER, nsels INTEGER, op TEXT, selname TEXT);";
constexpr const char* kSync =
    "CREATE TABLE IF NOT EXISTS Sync (sessionID INTEGER, startdate TEXT, date TEXT, curblock INTEGER, "
    "totalblocks INTEGER, op TEXT, curbytes INTEGER, totalbytes INTEGER);";
constexpr const char* kPermissions =
    "CREATE TABLE IF NOT EXISTS Permissions (sessionID INTEGER, date TEXT, filenum INTEGER, totfiles INTEGER, "
    "filename TEXT, errors INTEGER);";
// One l1 group without a method column and seven r groups with one make 33 columns with sessionID
// and date. createStatusIndexes makes no index for this table, so a query by sessionID scans it.
constexpr const char* kThroughput =
    "CREATE TABLE IF NOT EXISTS Throughput (sessionID INTEGER, date TEXT, l1name TEXT, l1_mbs_up REAL, "
    "l1_mbs_down REAL, "
    "r1name TEXT, r1method INTEGER, r1_mbs_up REAL, r1_mbs_down REAL, "
    "r2name TEXT, r2method INTEGER, r2_mbs_up REAL, r2_mbs_down REAL, "
    "r3name TEXT, r3method INTEGER, r3_mbs_up REAL, r3_mbs_down REAL, "
    "r4name TEXT, r4method INTEGER, r4_mbs_up REAL, r4_mbs_down REAL, "
    "r5name TEXT, r5method INTEGER, r5_mbs_up REAL, r5_mbs_down REAL, "
    "r6name TEXT, r6method INTEGER, r6_mbs_up REAL, r6_mbs_down REAL, "
    "r7name TEXT, r7method INTEGER, r7_mbs_up REAL, r7_mbs_down REAL);";
constexpr const char* kWDI =
    "CREATE TABLE IF NOT EXISTS WDI (sessionID INTEGER, startdate TEXT, date TEXT, perc INTEGER);";

#undef VORN_PROGRESS_COLUMNS

// Required and optional steps alternate because an ALTER can work only once its table exists. A
// nonzero required result returns at once, and the later tables are not attempted. ALTER results
// are dropped because SQLite reports an error for a column that is already there, which is the
// normal case on a current file.
int createStatusTables(DBHandle& h) {
  int rc = schemaRequired(h, kAccounts);
  if (rc != 0) return rc;
  // On a new file the first statement fails, as CREATE already made category, and the second adds
  // brand. ix_multiAc2 names brand, so this has to run before createStatusIndexes.
  schemaOptional(h, {"ALTER TABLE Accounts ADD COLUMN category TEXT;", "ALTER TABLE Accounts ADD COLUMN brand TEXT;"});
  rc = schemaRequiredAll(h, {kAlerts, kConnections, kServerStats});
  if (rc != 0) return rc;
  schemaOptional(h, {"ALTER TABLE ServerStats ADD COLUMN availRAMMB INTEGER;",
                     "ALTER TABLE ServerStats ADD COLUMN totalRAMMB INTEGER;",
                     "ALTER TABLE ServerStats ADD COLUMN availMemoryMB INTEGER;",
                     "ALTER TABLE ServerStats ADD COLUMN totalMemoryMB INTEGER;"});
  rc = schemaRequiredAll(h, {kServerPerformance, kSession, kMessage, kBackup, kRestore, kShare, kSelections,
                             kStorage, kScan, kSync});
  if (rc != 0) return rc;
  // SQLite appends an added column, so startdate is second in a new Session table but comes after
  // the older columns in an upgraded one. Statements on these tables must name their columns and
  // not count on positions.
  schemaOptional(h, {"ALTER TABLE Sync ADD COLUMN curbytes INTEGER;", "ALTER TABLE Sync ADD COLUMN totalbytes INTEGER;",
                     "ALTER TABLE Session ADD COLUMN startdate TEXT;", "ALTER TABLE Backup ADD COLUMN startdate TEXT;",
                     "ALTER TABLE Restore ADD COLUMN startdate TEXT;", "ALTER TABLE Share ADD COLUMN startdate TEXT;",
                     "ALTER TABLE Scan ADD COLUMN startdate TEXT;", "ALTER TABLE Sync ADD COLUMN startdate TEXT;",
                     "ALTER TABLE Session ADD COLUMN IP TEXT;"});
  return schemaRequiredAll(h, {kPermissions, kThroughput, kWDI});
}

}  // namespace

int createStatusIndexes(DBHandle& h) {
  // IF NOT EXISTS goes by the index name, which must be unique in the whole database. Changing an
  // index's columns under its old name would leave existing files with the old index, so a changed
  // index needs a new name.
  return schemaOptional(h, {
                               "CREATE INDEX IF NOT EXISTS ix_sessionID ON Session (sessionID);",
                               "CREATE INDEX IF NOT EXISTS ix_multi ON Session (operation,account,brand,computer,date);",
                               "CREATE INDEX IF NOT EXISTS ix_sessionIDMe ON Message (sessionID);",
                               "CREATE INDEX IF NOT EXISTS ix_sessionIDBa ON Backup (sessionID);",
                               "CREATE INDEX IF NOT EXISTS ix_sessionIDRe ON Restore (sessionID);",
                               "CREATE INDEX IF NOT EXISTS ix_sessionIDSh ON Share (sessionID);",
                               "CREATE INDEX IF NOT EXISTS ix_sessionIDSe ON Selections (sessionID);",
                               "CREATE INDEX IF NOT EXISTS ix_sessionIDSt ON Storage (sessionID);",
                               "CREATE INDEX IF NOT EXISTS ix_sessionIDSc ON Scan (sessionID);",
                               "CREATE INDEX IF NOT EXISTS ix_sessionIDSy ON Sync (sessionID);",
                               "CREATE INDEX IF NOT EXISTS ix_sessionIDPe ON Permissions (sessionID);",
                               "CREATE INDEX IF NOT EXISTS ix_sessionIDAl ON Alerts (sessionID);",
                               "CREATE INDEX IF NOT EXISTS ix_multiAc ON Accounts (account,computer);",
                               "CREATE INDEX IF NOT EXISTS ix_multiAc2 ON Accounts (account,computer,brand);",
                               "CREATE INDEX IF NOT EXISTS ix_sessionIDWDI ON WDI (sessionID);",
                               "CREATE INDEX IF NOT EXISTS ix_dateSS ON ServerStats (date);",
                               "CREATE INDEX IF NOT EXISTS ix_date1C ON Connections (date);",
                               "CREATE INDEX IF NOT EXISTS ix_multi1C ON Connections (ip,user);",
                           });
}

// The session rows come a few every second, and each commit flushes the
// journal, the folder and the file: they are committed in groups, about
// once a second (enableGroupCommit).
constexpr int kStatusGroupMs = 1000;

int openStatusDB(const std::string& path, DBHandle& h) {
  int rc = openDiskDB(h, path);
  if (rc != 0) return rc;
  // SQLite takes the encoding only while the database is still empty, so this must come before the
  // first CREATE TABLE. On a file that already has tables it changes nothing.
  rc = schemaRequired(h, "PRAGMA encoding = \"UTF-16le\";");
  if (rc == 0) rc = createStatusTables(h);
  if (rc != 0) return rc;
  (void)createStatusIndexes(h);  // a missing index makes reads slower, not wrong; the next open makes it
  // Turned on after the schema steps. Another connection sees only committed rows, so a reader can
  // lag by about one group, and a crash can lose the rows of the group still open.
  enableGroupCommit(h, kStatusGroupMs);
  return 0;
}

}  // namespace vorn
