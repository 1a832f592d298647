// Opening the catalogues with their check before use: a sound file is opened
// untouched, a damaged one is rebuilt and opened, one that cannot be rebuilt
// fails the open, and large files get the fast check.
#include <gtest/gtest.h>

#include "engine/foundation/catalogue/vault_db.h"
#include "engine/foundation/catalogue/rebuild/verified_open.h"
#include "engine/foundation/catalogue_damage.h"
#include <ctime>

#include "platform/fs/files.h"
#include "platform/process/program.h"
#include "platform/standins/registry.h"

namespace vorn {
namespace {

using test::countOf;
using test::DBLogCapture;
using test::sqliteCLI;
using test::TempDir;

// verifyCatalogues for the life of a test.
class Verifying : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.run.verifyCatalogues.store(true);
    platform::setRegistryFile(dir.file("vorn.reg"));
  }
  void TearDown() override {
    (void)closeDB(h);
    platform::setRegistryFile("");
  }

  // Opens and closes path; the kind of check its open made.
  std::string checkOnOpen(const std::string& file) {
    const size_t full = log.countStartingWith("5 Performing full verification of " + file);
    const size_t fast = log.countStartingWith("5 Performing fast verification of " + file);
    EXPECT_EQ(openFSDBVerified(settings.run, file, h, 1, true), 0);
    (void)closeDB(h);
    if (log.countStartingWith("5 Performing full verification of " + file) > full) return "full";
    return log.countStartingWith("5 Performing fast verification of " + file) > fast ? "fast" : "none";
  }

  size_t oldCopies() const {
    std::vector<platform::DirEntry> entries;
    EXPECT_TRUE(platform::listDirectory(dir.path(), entries).ok());
    size_t n = 0;
    for (const auto& e : entries) n += e.name.find(".old") != std::string::npos ? 1 : 0;
    return n;
  }

  TempDir dir;
  std::string path = dir.file("fs.db");
  Settings settings;
  DBHandle h;
  DBLogCapture log;
};

TEST_F(Verifying, SoundCatalogueIsCheckedOnceAndLeftByteForByte) {
  test::makeCatalogue(path);
  const std::string before = test::readFile(path);
  ASSERT_EQ(openFSDBVerified(settings.run, path, h, 1, true), 0);
  (void)closeDB(h);
  EXPECT_EQ(test::readFile(path), before);
  EXPECT_EQ(log.countStartingWith("5 Performing full verification of " + path), 1u);
  EXPECT_EQ(log.countStartingWith("5 Rebuilding"), 0u);
  EXPECT_EQ(oldCopies(), 0u);
}

// The full check is made once a day: a passed one stands for a day unless
// the file's last writer ended uncleanly (a journal with its header, or a
// write-ahead log, left beside it); a record from another day, from the
// future or for another path stands for nothing.
TEST_F(Verifying, FullCheckIsMadeOnceADayAndAfterAnUncleanEnd) {
  test::makeCatalogue(path);
  EXPECT_EQ(checkOnOpen(path), "full");
  EXPECT_EQ(checkOnOpen(path), "fast");

  std::string journal(512, '\0');
  journal.replace(0, 8, "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7");
  test::writeFile(path + "-journal", journal);
  EXPECT_EQ(checkOnOpen(path), "full") << "hot journal";
  test::writeFile(path + "-journal", std::string(512, '\0'));  // a kept journal after its commit
  EXPECT_EQ(checkOnOpen(path), "fast");
  ASSERT_TRUE(platform::removeFile(path + "-journal").ok());
  test::writeFile(path + "-wal", std::string(64, 'w'));
  EXPECT_EQ(checkOnOpen(path), "full") << "write-ahead log";
  ASSERT_TRUE(platform::removeFileIfPresent(path + "-wal").ok());  // the check's open may have taken it
  EXPECT_EQ(checkOnOpen(path), "fast");

  const std::string key = "SOFTWARE\\" + platform::programBaseName() + "\\Catalogue checks";
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  struct Record {
    std::string text;
    const char* check;
  };
  for (const Record& r : {Record{std::to_string(now - 60) + " " + path, "fast"},
                          Record{std::to_string(now - kFullCheckLifeSeconds - 60) + " " + path, "full"},
                          Record{std::to_string(now + 3600) + " " + path, "full"},
                          Record{std::to_string(now) + " " + path + "x", "full"}, Record{"garbage", "full"}}) {
    ASSERT_EQ(platform::regSetString(key, "fs.db", r.text), 0u);
    EXPECT_EQ(checkOnOpen(path), r.check) << r.text;
  }
}

// A full check that fails is not recorded: the next open checks in full.
TEST_F(Verifying, FailedFullCheckIsNotRecorded) {
  test::makeCatalogue(path);
  test::overwritePage(path, test::middleLeafOf(path, "Files").page);
  EXPECT_EQ(checkOnOpen(path), "full");
  EXPECT_EQ(log.countStartingWith("4 Reformed " + path), 1u);
  test::overwritePage(path, test::middleLeafOf(path, "Files").page);
  EXPECT_EQ(checkOnOpen(path), "full");
  EXPECT_EQ(log.countStartingWith("4 Reformed " + path), 2u);
}

TEST_F(Verifying, DamagedCatalogueIsRebuiltThenOpened) {
  for (bool onDisk : {true, false}) {
    SCOPED_TRACE(onDisk ? "on disk" : "in memory");
    TempDir folder;
    const std::string file = folder.file("fs.db");
    const int lost = test::makeDamagedCatalogue(file);
    ASSERT_EQ(openFSDBVerified(settings.run, file, h, 1, onDisk), 0);
    EXPECT_EQ(test::firstValue(h, "SELECT COUNT(*) FROM Files;"), test::kCatalogueRows - lost);
    (void)closeDB(h);
    EXPECT_EQ(sqliteCLI(file, "PRAGMA quick_check;"), "ok\n");
    EXPECT_EQ(log.countStartingWith("5 Rebuilding [0] " + file), 1u);
    EXPECT_EQ(log.countStartingWith("4 Reformed " + file), 1u);
  }
}

TEST_F(Verifying, FileThatIsNoDatabaseIsSetAsideAndReplaced) {
  test::writeFile(path, std::string(8192, 'x'));
  ASSERT_EQ(openFSDBVerified(settings.run, path, h, 1, true), 0);
  EXPECT_EQ(test::firstValue(h, "SELECT COUNT(*) FROM Files;"), 0);
  EXPECT_EQ(log.countStartingWith("5 Rebuilding [26] " + path), 1u);
  EXPECT_EQ(oldCopies(), 1u);
}

TEST_F(Verifying, CatalogueThatCannotBeRebuiltFailsTheOpenAndStaysInPlace) {
  // A row that its table's own CHECK refuses cannot be read back.
  test::makeCatalogue(path);
  sqliteCLI(path, "CREATE TABLE Extra (v INTEGER CHECK (v > 0)); PRAGMA ignore_check_constraints=ON; "
                  "INSERT INTO Extra VALUES (-1);");
  test::overwritePage(path, test::middleLeafOf(path, "Files").page);
  const std::string before = test::readFile(path);
  EXPECT_EQ(openFSDBVerified(settings.run, path, h, 1, true), kCatalogueUnusable);
  EXPECT_EQ(h.db, nullptr);
  EXPECT_EQ(test::readFile(path), before);
  EXPECT_EQ(oldCopies(), 0u);
  EXPECT_EQ(log.countStartingWith("2 Catalogue " + path + " is damaged and could not be rebuilt (error 7)"), 1u);
  EXPECT_EQ(log.countStartingWith("4 Reformed"), 0u);
}

TEST_F(Verifying, WithoutTheFlagADamagedFileIsOpenedUnchecked) {
  test::makeDamagedCatalogue(path);
  const std::string before = test::readFile(path);
  settings.run.verifyCatalogues.store(false);
  EXPECT_EQ(openFSDBVerified(settings.run, path, h, 1, true), 0);
  (void)closeDB(h);
  EXPECT_EQ(test::readFile(path), before);
  EXPECT_EQ(log.countStartingWith("5 Performing"), 0u);
}

// Files of 256 MiB and more only get the fast check: the file is made that
// large by extending it (sparse), which SQLite ignores beyond its pages.
TEST_F(Verifying, SizeDecidesBetweenFullAndFastCheck) {
  struct Case {
    uint64_t size;
    const char* check;
  };
  for (const Case& c : {Case{kFullCheckLimitBytes - 1, "full"}, Case{kFullCheckLimitBytes, "fast"},
                        Case{300ull << 20, "fast"}}) {
    TempDir folder;
    const std::string file = folder.file("fs.db");
    test::makeCatalogue(file);  // no Links rows: an empty table passes
    test::truncateFile(file, c.size);
    ASSERT_EQ(openFSDBVerified(settings.run, file, h, 1, true), 0) << c.size;
    (void)closeDB(h);
    EXPECT_EQ(log.countStartingWith(std::string("5 Performing ") + c.check + " verification of " + file), 1u)
        << c.size;
    EXPECT_EQ(log.countStartingWith("5 Rebuilding [0] " + file), 0u) << c.size;
  }
}

TEST_F(Verifying, FastCheckFindsAnUnreadableMainTable) {
  test::makeCatalogue(path);
  // Files has no index to count instead: its root page is where every
  // count of it starts.
  const int root = static_cast<int>(countOf(path, "SELECT rootpage FROM sqlite_master WHERE name='Files';"));
  test::overwritePage(path, root);
  test::truncateFile(path, kFullCheckLimitBytes);
  ASSERT_EQ(openFSDBVerified(settings.run, path, h, 1, true), 0);
  EXPECT_EQ(test::firstValue(h, "SELECT COUNT(*) FROM Dirs;"), 2);
  EXPECT_EQ(log.countStartingWith("5 Performing fast verification of " + path), 1u);
  EXPECT_EQ(log.countStartingWith("4 Reformed " + path), 1u);
}

TEST_F(Verifying, DamagedVaultDatabaseIsRebuiltWithItsOwnSchema) {
  const std::string vault = dir.file("vault0105.db");
  DBHandle v;
  ASSERT_EQ(openVaultDB(vault, v, 1, true), 0);
  ASSERT_EQ(execSQLRetry(v.db,
                         "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<3000) "
                         "INSERT INTO Blocks (blockID, i1, bytes) SELECT i, i, 4096 FROM c;"),
            0);
  (void)closeDB(v);
  const test::LeafPage leaf = test::middleLeafOf(vault, "Blocks");
  ASSERT_GT(leaf.page, 0);
  test::overwritePage(vault, leaf.page);
  ASSERT_EQ(openVaultDBVerified(settings.run, vault, h, 1, true), 0);
  EXPECT_EQ(test::firstValue(h, "SELECT COUNT(*) FROM Blocks;"), 3000 - leaf.rows);
  EXPECT_EQ(test::firstValue(h, "SELECT COUNT(*) FROM sqlite_master WHERE name='Files';"), 0);
  EXPECT_EQ(log.countStartingWith("4 Reformed " + vault), 1u);
}

}  // namespace
}  // namespace vorn
