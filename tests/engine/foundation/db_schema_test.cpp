// The schemas of status.db, fs.db and the vault databases, read back with the
// sqlite3 tool: golden layouts of new files, upgrades of older layouts, and
// opens that change nothing.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_schema.h"
#include "engine/foundation/catalogue/fs_db.h"
#include "engine/foundation/catalogue/status_db.h"
#include "engine/foundation/catalogue/vault_db.h"
#include "engine/foundation/db_test_support.h"

namespace vorn {
namespace {

using test::DBLogCapture;
using test::sqliteCLI;
using test::TempDir;

using OpenFn = std::function<int(const std::string&, DBHandle&)>;

// One database kind under test: the name it gets inside a temporary directory, the fixture holding
// its expected schema text, and an opener.
struct SchemaCase {
  const char* name;
  const char* golden;
  OpenFn open;
};

// The lambdas bring three openers with different parameters to one signature; the 3 is the journal
// type that JournalModeOfTheIniSetting expects to be logged as truncate, and true means on disk.
// The order matters, because kUpgrades takes its openers from here by index, 0 to 2. Those copies
// are made while the globals are initialised, in order of definition, so this array has to stay
// above kUpgrades.
const SchemaCase kSchemas[] = {
    {"status.db", "status_db.schema", [](const std::string& p, DBHandle& h) { return openStatusDB(p, h); }},
    {"fs.db", "fs_db.schema", [](const std::string& p, DBHandle& h) { return openFSDB(p, h, 3, true); }},
    {"vault0000.db", "vault_db.schema", [](const std::string& p, DBHandle& h) { return openVaultDB(p, h, 3, true); }},
};

std::string golden(const char* name) { return test::readFile(std::string(VORN_FIXTURES) + "/foundation/" + name); }

TEST(DBSchema, NewFilesMatchTheirGoldenSchemaAndAreUtf16) {
  for (const SchemaCase& c : kSchemas) {
    TempDir dir;
    std::string path = dir.file(c.name);
    DBHandle h;
    ASSERT_EQ(c.open(path, h), 0) << c.name;
    // The handle is closed before the sqlite3 tool looks at the file, so the comparison sees what
    // the opener left on disk and not the state of a live connection.
    ASSERT_EQ(closeDB(h), 0);
    std::string want = golden(c.golden);
    // An empty expected text would equal the output for a database without any tables, so the
    // fixture has to have content before the comparison means anything.
    ASSERT_FALSE(want.empty()) << c.golden;
    EXPECT_EQ(sqliteCLI(path, ".schema"), want) << c.name;
    // SQLite fixes the text encoding when it creates a database and ignores later changes, so an
    // opener has to choose it before it makes the first table.
    EXPECT_EQ(sqliteCLI(path, "PRAGMA encoding;"), "UTF-16le\n") << c.name;
  }
}

TEST(DBSchema, InMemoryCatalogueWrittenBackHasTheSameSchema) {
  TempDir dir;
  // The tuple type is spelled out on both elements because a range-for over a braced list needs
  // one common type, and the two lambdas have to become OpenFn. The openers get false as the last
  // argument here, which asks for an in-memory catalogue.
  for (auto [name, gold, open] : {
           std::tuple<const char*, const char*, OpenFn>{"fs.db", "fs_db.schema",
                                                        [](const std::string& p, DBHandle& h) { return openFSDB(p, h, 3, false); }},
           std::tuple<const char*, const char*, OpenFn>{
               "vault0105.db", "vault_db.schema", [](const std::string& p, DBHandle& h) { return openVaultDB(p, h, 3, false); }},
       }) {
    std::string path = dir.file(name);
    DBHandle h;
    ASSERT_EQ(open(path, h), 0);
    // Without this check, an opener that ignored the flag and worked on disk would still pass the
    // schema comparison below.
    EXPECT_EQ(h.mode, kDBInMemory);
    ASSERT_EQ(closeDB(h), 0);
    EXPECT_EQ(sqliteCLI(path, ".schema"), golden(gold)) << name;
    EXPECT_EQ(sqliteCLI(path, "PRAGMA encoding;"), "UTF-16le\n") << name;
  }
}

// The comparison covers the bytes of the whole file, not just its schema. SQLite raises a change
// counter in the file header when a transaction modifies the database, so even an upgrade step
// that rewrites the same content would show up.
TEST(DBSchema, OpeningAnUpToDateFileAgainChangesNothing) {
  for (const SchemaCase& c : kSchemas) {
    TempDir dir;
    std::string path = dir.file(c.name);
    DBHandle h;
    ASSERT_EQ(c.open(path, h), 0);
    ASSERT_EQ(closeDB(h), 0);
    std::string before = test::readFile(path);
    // Capturing starts after the first open, so the messages from creating the tables do not count
    // against the allowed prefixes below.
    DBLogCapture log;
    ASSERT_EQ(c.open(path, h), 0);
    ASSERT_EQ(closeDB(h), 0);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two binary files into the test
    // output.
    EXPECT_TRUE(test::readFile(path) == before) << c.name;
    for (const std::string& line : log.lines())  // no failing statement is logged
      EXPECT_TRUE(line.rfind("5 opening on disk", 0) == 0 || line.rfind("5 Successful in opening", 0) == 0 ||
                  line.rfind("5 dbjournal[", 0) == 0 || line.rfind("5 openVaultDB(", 0) == 0)
          << line;
  }
}

// Older layouts, created here from SQL, with one row each.
const char kOldStatus[] =
    "CREATE TABLE Accounts (account TEXT, computer TEXT, path TEXT, salt TEXT, password TEXT, status INTEGER);"
    "CREATE TABLE ServerStats (date TEXT, computerupmins INTEGER, serviceupmins INTEGER, connects INTEGER, cpu INTEGER, "
    "memMB INTEGER, readIOMB INTEGER, writeIOMB INTEGER);"
    "CREATE TABLE Session (sessionID INTEGER, date TEXT, brand TEXT, organization TEXT, account TEXT, computer TEXT, "
    "OS TEXT, version TEXT, log TEXT, logpath TEXT, local INTEGER, remote INTEGER, operation TEXT, stage TEXT, "
    "errors INTEGER, retcode INTEGER, billcode TEXT, firstname TEXT, lastname TEXT, phone TEXT, email TEXT, "
    "quotaMB INTEGER, versions INTEGER, retention INTEGER);"
    "CREATE TABLE Sync (sessionID INTEGER, date TEXT, curblock INTEGER, totalblocks INTEGER, op TEXT);"
    "INSERT INTO Session (sessionID, stage) VALUES (42, 'done');"
    "INSERT INTO Sync (sessionID, curblock) VALUES (42, 7);";

// Files, Links and Dirs lack the columns that the upgrade adds. Both scan lists hold a row on
// purpose: the upgrade is expected to empty them, while the rows in Files and Links survive.
const char kOldFS[] =
    "CREATE TABLE Files (fileID INTEGER, inodeID INTEGER, shareBytes INTEGER, sumID INTEGER, dirID INTEGER, "
    "vssID INTEGER, bytes INTEGER, date INTEGER, backup_date INTEGER, share_date INTEGER, compress INTEGER, "
    "efs_encrypted INTEGER);"
    "CREATE TABLE Links (linkID INTEGER, target TEXT COLLATE NOCASE, dirID INTEGER, date INTEGER, "
    "backup_date INTEGER, type INTEGER);"
    "CREATE TABLE ScanFileList (fileID INTEGER, dir TEXT, name TEXT, vssID INTEGER, bytes INTEGER, "
    "compress INTEGER, efs_encrypted INTEGER);"
    "CREATE TABLE Dirs (dirID INTEGER, parentID INTEGER, fileID INTEGER, linkID INTEGER, name TEXT COLLATE NOCASE, "
    "path TEXT COLLATE NOCASE, type INTEGER);"
    "INSERT INTO Files (fileID, bytes) VALUES (5, 100);"
    "INSERT INTO Links (linkID, target) VALUES (6, '/x');"
    "INSERT INTO ScanFileList (fileID) VALUES (9);"
    "CREATE TABLE ScanLinkList (linkID INTEGER);"
    "INSERT INTO ScanLinkList VALUES (3);";

// Blocks has no rh column and there is no Inodes table, so the upgrade has to extend one table and
// create another.
const char kOldVault[] =
    "CREATE TABLE Blocks (blockID INTEGER, i1 INTEGER, i2 INTEGER, i3 INTEGER, i4 INTEGER, bytes INTEGER);"
    "INSERT INTO Blocks VALUES (1, 2, 3, 4, 5, 6);";

struct UpgradeCase {
  const char* name;
  const char* oldSQL;
  OpenFn open;
  const char* query;     // read back after the upgrade
  const char* expected;  // sqlite3 output, '|' between columns
};

// The cid filters start at the old column count, so they list just the added columns: Accounts had
// six columns, cid 0 to 5, and cid >= 6 gives category and brand. The quote() calls make a null
// print as NULL, where the tool would otherwise print nothing and a null would look like an empty
// string.
const UpgradeCase kUpgrades[] = {
    {"status.db", kOldStatus, kSchemas[0].open,
     "SELECT sessionID, stage, quote(startdate), quote(IP) FROM Session;"
     "SELECT curblock, quote(curbytes), quote(totalbytes), quote(startdate) FROM Sync;"
     "SELECT name FROM pragma_table_info('Accounts') WHERE cid >= 6;"
     "SELECT name FROM pragma_table_info('ServerStats') WHERE cid >= 8;",
     "42|done|NULL|NULL\n7|NULL|NULL|NULL\ncategory\nbrand\navailRAMMB\ntotalRAMMB\navailMemoryMB\ntotalMemoryMB\n"},
    {"fs.db", kOldFS, kSchemas[1].open,
     "SELECT fileID, bytes, delete_date, permission, ver FROM Files;"
     "SELECT linkID, quote(delete_date), quote(permission) FROM Links;"
     "SELECT count(*) FROM ScanFileList;"
     "SELECT count(*) FROM ScanLinkList;"
     "SELECT group_concat(name, ',') FROM pragma_table_info('ScanFileList');"
     "SELECT name FROM pragma_table_info('Dirs') WHERE cid = 7;",
     "5|100|0|0|0\n6|NULL|NULL\n0\n0\nfileID,dir,name,vssID,bytes,compress,efs_encrypted,dirID,parentID,date,"
     "permission\npermission\n"},
    {"vault0000.db", kOldVault, kSchemas[2].open, "SELECT blockID, rh FROM Blocks; SELECT count(*) FROM Inodes;",
     "1|-1\n0\n"},
};

TEST(DBSchema, OlderLayoutsGainTheNewColumnsWithTheirDefaults) {
  for (const UpgradeCase& c : kUpgrades) {
    TempDir dir;
    std::string path = dir.file(c.name);
    ASSERT_EQ(sqliteCLI(path, c.oldSQL), "") << c.name;
    DBHandle h;
    ASSERT_EQ(c.open(path, h), 0) << c.name;
    ASSERT_EQ(closeDB(h), 0);
    EXPECT_EQ(sqliteCLI(path, c.query), c.expected) << c.name;
    EXPECT_EQ(sqliteCLI(path, "PRAGMA integrity_check;"), "ok\n") << c.name;
  }
}

// A journal setting with its storage mode, and the name that the log has to show for it.
struct JournalCase {
  int journalType;
  bool onDisk;
  const char* line;  // the dbjournal line, null for none
};

TEST(DBSchema, JournalModeOfTheIniSetting) {
  // Type 7 has no journal mode: the open still succeeds and logs no dbjournal line. The last case
  // shows that an in-memory catalogue overrides the setting, since type 5 is logged as wal on disk
  // but as off here.
  const JournalCase cases[] = {
      {0, true, "dbjournal[off]"},      {1, true, "dbjournal[delete]"}, {2, true, "dbjournal[persist]"},
      {3, true, "dbjournal[truncate]"}, {4, true, "dbjournal[memory]"}, {5, true, "dbjournal[wal]"},
      {7, true, nullptr},               {5, false, "dbjournal[off]"},
  };
  for (const JournalCase& c : cases) {
    for (bool vault : {false, true}) {
      TempDir dir;
      std::string path = dir.file("j.db");
      DBLogCapture log;
      DBHandle h;
      ASSERT_EQ(vault ? openVaultDB(path, h, c.journalType, c.onDisk) : openFSDB(path, h, c.journalType, c.onDisk), 0);
      (void)closeDB(h);
      std::string want = c.line ? std::string("5 ") + c.line + " [" + path + "]: PRAGMA journal_mode=" : "";
      size_t found = 0;
      for (const std::string& l : log.lines())
        if (l.find("dbjournal") != std::string::npos) {
          ++found;
          // This is a starts-with test, and an empty want matches any line, so for type 7 it is
          // the count below that catches an unexpected message.
          EXPECT_EQ(l.rfind(want, 0), 0u) << l;
        }
      EXPECT_EQ(found, c.line ? 1u : 0u) << c.journalType << " vault " << vault;
    }
  }
}

// One handle goes through three failing opens in a row, so a failure must also leave it fit for
// the next attempt.
TEST(DBSchema, FailedOpenLeavesTheHandleClosed) {
  TempDir dir;
  DBHandle h;
  EXPECT_NE(openFSDB(dir.file("missing/fs.db"), h, 3, true), 0);
  EXPECT_EQ(h.mode, kDBClosed);
  // A SQLite file starts with a fixed header string, which a page full of x does not have.
  test::writeFile(dir.file("junk.db"), std::string(4096, 'x'));
  EXPECT_NE(openVaultDB(dir.file("junk.db"), h, 3, false), 0);  // not a database: the load fails
  EXPECT_EQ(h.mode, kDBClosed);
  // SQLite does not read a file's content when it opens it, so the junk is first noticed by a
  // later statement. A connection exists by then, and the opener has to close it and clear the
  // pointer.
  EXPECT_NE(openStatusDB(dir.file("junk.db"), h), 0);
  EXPECT_EQ(h.db, nullptr);
}

// Index steps (the Files indexes set aside for a large backup and made again
// after it) commit once, not once per index: each commit of an on-disk
// catalogue costs its flushes. Every step is still tried, the first failure
// is returned, and what the call made is on disk when it returns.
TEST(DBSchema, IndexStepsCommitOnceAndAreOnDiskWhenTheyReturn) {
  // setUp brings the indexes to the starting state before commits are counted, and steps is the
  // call being measured.
  struct Case {
    const char* name;
    std::function<int(DBHandle&)> setUp, steps;
    bool fails;
    const char* indexesAfter;  // the Files indexes another connection sees, by name
  } cases[] = {
      {"indexes set aside", [](DBHandle& h) { return createFilesIndexes(h); },
       [](DBHandle& h) { return setFilesIndexesAside(h); }, false, "ix_multia\n"},
      {"indexes made again", [](DBHandle& h) { return setFilesIndexesAside(h); },
       [](DBHandle& h) { return createFilesIndexes(h); }, false,
       "ix_fileID\nix_fileID2\nix_fileID4\nix_inodeID\nix_multi2a\nix_multi3\nix_multi4\nix_multi5\nix_multia\n"},
      {"a failed step between two", [](DBHandle& h) { return dropFilesIndexes(h); },
       [](DBHandle& h) {
         // The middle statement names a table that does not exist. Finding t_a afterwards shows
         // that its failure did not undo the earlier step, and t_c that it did not stop the later
         // one.
         return schemaSteps(h, {"CREATE INDEX IF NOT EXISTS t_a ON Files (bytes);",
                                "CREATE INDEX t_bad ON NoSuchTable (x);",
                                "CREATE INDEX IF NOT EXISTS t_c ON Files (date);"});
       },
       true, "t_a\nt_c\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.file("fs.db");
    DBHandle h;
    ASSERT_EQ(openFSDB(path, h, 3, true), 0) << c.name;
    ASSERT_EQ(execSQLRetry(h, "INSERT INTO Files (fileID,dirID,bytes,date) VALUES (1,1,10,20),(2,1,30,40);"), 0);
    ASSERT_EQ(c.setUp(h), 0) << c.name;
    int commits = 0;
    // The hook is installed after the set-up so that those commits are not counted. It returns 0
    // because any other value makes SQLite turn the commit into a rollback.
    sqlite3_commit_hook(
        h.db,
        [](void* n) {
          ++*static_cast<int*>(n);
          return 0;
        },
        &commits);
    const int rc = c.steps(h);
    // The hook holds a pointer to a local counter, so it is removed as soon as the measured call
    // is over.
    sqlite3_commit_hook(h.db, nullptr, nullptr);
    EXPECT_EQ(c.fails, rc != 0) << c.name;
    EXPECT_EQ(1, commits) << c.name;
    // The handle is still open here, so the tool, being another connection, sees committed work
    // alone. Closing first could hide a transaction that the steps had left open.
    EXPECT_EQ(sqliteCLI(path, "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='Files' ORDER BY name;"),
              c.indexesAfter)
        << c.name;
    ASSERT_EQ(closeDB(h), 0);
  }
}

}  // namespace
}  // namespace vorn
