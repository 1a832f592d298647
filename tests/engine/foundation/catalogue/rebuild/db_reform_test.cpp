// Rebuilding a catalogue from its own content: a damaged fs.db keeps every
// row that can still be read and its damaged file is set aside untouched; a
// rebuild that cannot complete leaves the database exactly as it was and
// says so; set-aside copies are never overwritten.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <vector>

#include "engine/foundation/catalogue/rebuild/db_reform.h"
#include "engine/foundation/catalogue/status_db.h"
#include "engine/foundation/catalogue/vault_db.h"
#include "engine/foundation/catalogue_damage.h"
#include "platform/fault_seam.h"
#include "platform/fs/files.h"

namespace vorn {
namespace {

using test::countOf;
using test::sqliteCLI;
using test::TempDir;

// The files of the folder whose names end with suffix.
std::vector<std::string> filesEndingWith(const TempDir& dir, const std::string& suffix) {
  std::vector<platform::DirEntry> entries;
  EXPECT_TRUE(platform::listDirectory(dir.path(), entries).ok());
  std::vector<std::string> out;
  for (const auto& e : entries)
    if (e.name.size() > suffix.size() && e.name.compare(e.name.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(dir.file(e.name));
  return out;
}

// The statements of a schema listing, whatever their order.
std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(Reform, DamagedCatalogueKeepsItsReadableRowsAndSetsTheDamagedFileAside) {
  TempDir dir;
  const std::string path = dir.file("fs.db");
  const int lost = test::makeDamagedCatalogue(path);
  ASSERT_GT(lost, 0);
  ASSERT_NE(sqliteCLI(path, "PRAGMA quick_check;"), "ok\n");
  const std::string damaged = test::readFile(path);

  ASSERT_EQ(reformFSDB(path, false, false), kReformDone);

  EXPECT_EQ(sqliteCLI(path, "PRAGMA quick_check;"), "ok\n");
  EXPECT_EQ(sqliteCLI(path, "PRAGMA encoding;"), "UTF-16le\n");
  EXPECT_EQ(countOf(path, "SELECT COUNT(*) FROM Files;"), test::kCatalogueRows - lost);
  // The rows on both sides of the damaged page, each once.
  EXPECT_EQ(countOf(path, "SELECT COUNT(DISTINCT fileID) FROM Files;"), test::kCatalogueRows - lost);
  EXPECT_EQ(sqliteCLI(path, "SELECT bytes FROM Files WHERE fileID IN (1, 3000) ORDER BY fileID;"), "10\n30000\n");
  EXPECT_EQ(sqliteCLI(path, "SELECT path FROM Dirs ORDER BY dirID;"), "/a/\n/a/b c/\n");
  // The tables and indexes of the current schema, as a new file has them.
  const std::string fresh = dir.file("fresh.db");
  DBHandle h;
  ASSERT_EQ(openFSDB(fresh, h, 1, true), 0);
  (void)closeDB(h);
  EXPECT_EQ(sortedLines(sqliteCLI(path, ".schema")), sortedLines(sqliteCLI(fresh, ".schema")));

  const auto old = filesEndingWith(dir, ".old");
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(test::readFile(old[0]), damaged);
  EXPECT_EQ(filesEndingWith(dir, ".sql").size(), 1u);
  EXPECT_EQ(old[0].rfind(dir.file("fs.db."), 0), 0u);
}

TEST(Reform, TruncatedAndUnreadableFilesAreRebuiltFromWhatRemains) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
  };
  const Case cases[] = {
      {"cut in half", [](const std::string& p) { test::truncateFile(p, platform::statPath(p).size / 2); }},
      {"no database", [](const std::string& p) { test::writeFile(p, std::string(3 * 4096, 'x')); }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.file("fs.db");
    test::makeCatalogue(path);
    c.damage(path);
    const std::string before = test::readFile(path);
    ASSERT_EQ(reformFSDB(path, false, false), kReformDone) << c.name;
    EXPECT_EQ(sqliteCLI(path, "PRAGMA quick_check;"), "ok\n") << c.name;
    EXPECT_LE(countOf(path, "SELECT COUNT(*) FROM Files;"), test::kCatalogueRows) << c.name;
    ASSERT_EQ(filesEndingWith(dir, ".old").size(), 1u) << c.name;
    EXPECT_EQ(test::readFile(filesEndingWith(dir, ".old")[0]), before) << c.name;
  }
}

TEST(Reform, FailedReadBackLeavesTheDatabaseAsItWas) {
  TempDir dir;
  const std::string path = dir.file("fs.db");
  test::makeCatalogue(path);
  // A row that its own table's CHECK refuses cannot be read back: the dump
  // holds it, the new file would not.
  sqliteCLI(path, "CREATE TABLE Extra (v INTEGER CHECK (v > 0)); PRAGMA ignore_check_constraints=ON; "
                  "INSERT INTO Extra VALUES (-1);");
  const std::string before = test::readFile(path);

  testing::internal::CaptureStderr();
  EXPECT_EQ(reformFSDB(path, true, false), kReformReadFailed);
  const std::string trace = testing::internal::GetCapturedStderr();

  EXPECT_EQ(test::readFile(path), before);
  EXPECT_TRUE(filesEndingWith(dir, ".old").empty());
  EXPECT_NE(trace.find("END  : reform of " + path + " failed with error 7\n"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("successful"), std::string::npos);
  // Nothing of the attempt is left but the dump.
  std::vector<platform::DirEntry> entries;
  EXPECT_TRUE(platform::listDirectory(dir.path(), entries).ok());
  EXPECT_EQ(entries.size(), 2u);
}

// A dump that cannot be read back to its end would give a database that
// lacks the rest of its rows: it never replaces the one it came from.
TEST(Reform, ADumpThatCannotBeReadBackWholeLeavesTheDatabaseAsItWas) {
  TempDir dir;
  const std::string path = dir.file("fs.db");
  test::makeCatalogue(path);
  const std::string before = test::readFile(path);
  testing::internal::CaptureStderr();
  {
    // "fs.db.2": the dump, named by its time stamp; not the temporary file.
    platform::FailNthCall dumpRead(platform::SystemCall::kRead, 2, EIO, "fs.db.2");
    EXPECT_EQ(reformFSDB(path, true, false), kReformReadFailed);
    EXPECT_TRUE(dumpRead.fired());
  }
  const std::string trace = testing::internal::GetCapturedStderr();
  EXPECT_EQ(test::readFile(path), before);
  EXPECT_TRUE(filesEndingWith(dir, ".old").empty());
  EXPECT_NE(trace.find("END  : reform of " + path + " failed with error 7\n"), std::string::npos) << trace;
}

TEST(Reform, RepeatedRebuildsKeepEverySetAsideCopy) {
  TempDir dir;
  const std::string path = dir.file("fs.db");
  test::makeCatalogue(path);
  ASSERT_EQ(reformFSDB(path, false, false), kReformDone);
  ASSERT_EQ(reformFSDB(path, false, false), kReformDone);
  EXPECT_EQ(filesEndingWith(dir, ".old").size(), 2u);
  EXPECT_EQ(filesEndingWith(dir, ".sql").size(), 2u);
  EXPECT_EQ(countOf(path, "SELECT COUNT(*) FROM Files;"), test::kCatalogueRows);
}

TEST(Reform, RemovalAfterSuccessAndAMissingDatabase) {
  TempDir dir;
  const std::string path = dir.file("fs.db");
  test::makeCatalogue(path);
  ASSERT_EQ(reformFSDB(path, false, true), kReformDone);
  EXPECT_TRUE(filesEndingWith(dir, ".old").empty());
  EXPECT_TRUE(filesEndingWith(dir, ".sql").empty());
  EXPECT_EQ(countOf(path, "SELECT COUNT(*) FROM Files;"), test::kCatalogueRows);

  ASSERT_EQ(reformFSDB(dir.file("fresh.db"), false, false), kReformDone);
  EXPECT_TRUE(filesEndingWith(dir, ".old").empty());
  EXPECT_NE(sqliteCLI(dir.file("fresh.db"), ".tables").find("Files"), std::string::npos);
}

TEST(Reform, VaultAndStatusDatabasesKeepTheirOwnSchema) {
  TempDir dir;
  const std::string vault = dir.file("vault0105.db"), status = dir.file("status.db");
  DBHandle v, st;
  ASSERT_EQ(openVaultDB(vault, v, 1, true), 0);
  ASSERT_EQ(execSQLRetry(v.db, "INSERT INTO Blocks (blockID, i1, bytes) VALUES (7, 1, 100), (8, 2, 200);"), 0);
  (void)closeDB(v);
  ASSERT_EQ(openStatusDB(status, st), 0);
  ASSERT_EQ(execSQLRetry(st.db, "INSERT INTO Session (sessionID, stage) VALUES (1, 'it''s done');"), 0);
  (void)closeDB(st);
  const std::string vaultSchema = sqliteCLI(vault, ".schema"), statusSchema = sqliteCLI(status, ".schema");

  testing::internal::CaptureStderr();
  EXPECT_EQ(reformVaultDB(vault, true), kReformDone);
  EXPECT_EQ(reformStatusDB(status, false), kReformDone);
  const std::string trace = testing::internal::GetCapturedStderr();

  EXPECT_EQ(sqliteCLI(vault, "SELECT blockID, bytes FROM Blocks ORDER BY blockID;"), "7|100\n8|200\n");
  EXPECT_EQ(sqliteCLI(status, "SELECT stage FROM Session;"), "it's done\n");
  EXPECT_EQ(sqliteCLI(vault, ".schema"), vaultSchema);
  EXPECT_EQ(sqliteCLI(status, ".schema"), statusSchema);
  EXPECT_EQ(trace.rfind("BEGIN: reforming '" + vault + "'\n", 0), 0u) << trace;
  EXPECT_NE(trace.find("END  : vault.db reform successful\n"), std::string::npos) << trace;
}

// Rows read back from damaged pages with their keys lost (all NULL, or a
// NULL block or content identifier) are left out of the rebuilt database,
// so that a rebuild mends what an earlier one carried over.
TEST(Reform, RowsWithoutTheirKeysAreLeftOut) {
  TempDir dir;
  const std::string vault = dir.file("vault0000.db"), fs = dir.file("fs.db");
  DBHandle v, f;
  ASSERT_EQ(openVaultDB(vault, v, 1, true), 0);
  for (const char* sql : {"INSERT INTO Blocks (blockID, i1, i2, i3, i4, bytes) VALUES (7, 1, 2, 3, 4, 100), "
                          "(NULL, NULL, NULL, NULL, NULL, NULL), (NULL, 5, 6, 7, 8, 300);",
                          "UPDATE Blocks SET rh=NULL WHERE i1 IS NULL;",
                          "INSERT INTO Inodes (inodeID, blockID, blocknum) VALUES (1, 7, 0), (1, NULL, 1), "
                          "(NULL, 7, 0), (2, 7, NULL), (NULL, NULL, NULL);"})
    ASSERT_EQ(execSQLRetry(v.db, sql), 0) << sql;
  (void)closeDB(v);
  ASSERT_EQ(openFSDB(fs, f, 1, true), 0);
  for (const char* sql : {"INSERT INTO Files (fileID, inodeID, bytes) VALUES (1, 1, 10), (NULL, 2, 20);",
                          "INSERT INTO Sums (sumID, i1, i2, i3, i4) VALUES (NULL, NULL, NULL, NULL, NULL);"})
    ASSERT_EQ(execSQLRetry(f.db, sql), 0) << sql;
  (void)closeDB(f);

  EXPECT_EQ(reformVaultDB(vault, false), kReformDone);
  EXPECT_EQ(reformFSDB(fs, false, false), kReformDone);

  EXPECT_EQ(sqliteCLI(vault, "SELECT blockID, bytes FROM Blocks;"), "7|100\n");
  EXPECT_EQ(sqliteCLI(vault, "SELECT inodeID, blockID, blocknum FROM Inodes;"), "1|7|0\n");
  EXPECT_EQ(sqliteCLI(fs, "SELECT fileID, bytes FROM Files;"), "1|10\n");
  EXPECT_EQ(countOf(fs, "SELECT COUNT(*) FROM Sums;"), 0);
}

TEST(Reform, FileNamesCarryTheTimeStampBesideTheDatabase) {
  std::tm t{};
  t.tm_year = 2025 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 9;
  t.tm_min = 7;
  t.tm_sec = 3;
  ReformFiles f = reformFileNames("/data/vorn/fs.db", t);
  EXPECT_EQ(f.dump, "/data/vorn/fs.db.20250105090703.sql");
  EXPECT_EQ(f.setAside, "/data/vorn/fs.db.20250105090703.old");
  f = reformFileNames("fs.db", t);
  EXPECT_EQ(f.dump, "fs.db.20250105090703.sql");
  EXPECT_EQ(f.setAside, "fs.db.20250105090703.old");
}

}  // namespace
}  // namespace vorn
