// Self-healing and retention as a backup run makes them: the engine program
// backs up a real tree into the local vault folder, and a restore by the
// engine shows what the vault still holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "engine/control/engine_fixture.h"
#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/fs_db.h"
#include "engine/foundation/catalogue/vault_db.h"
#include "engine/foundation/time/clock.h"
#include "engine/foundation/time/file_time.h"
#include "engine/vaults/upkeep/retention/retention.h"

namespace vorn::test {
namespace {

constexpr const char* kDataFolder = "vorn/acct/vault/example.com/pc-one";
constexpr size_t kLargeFile = 2621440;  // more than two blocks

class UpkeepRun : public SelectedTree {
 public:
  std::string vaultDB() const { return dir.file("vault0000.db"); }

  void upload() {
    const EngineExit r = run({"-upload"});
    ASSERT_EQ(0, r.status) << r.output;
  }

  std::set<std::string> objects() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(vaultFolder() + "/" + kDataFolder))
      if (e.path().filename().string().size() == 64) out.insert(e.path().filename().string());
    return out;
  }
  // The object names the vault database lists.
  std::set<std::string> listed() {
    std::set<std::string> out;
    std::istringstream rows(sql("SELECT i1,i2,i3,i4 FROM Blocks;", vaultDB()));
    for (std::string row; std::getline(rows, row);) {
      DigestWords w{};
      EXPECT_EQ(4, std::sscanf(row.c_str(), "%ld|%ld|%ld|%ld", &w[0], &w[1], &w[2], &w[3])) << row;
      out.insert(digestToHex(wordsToDigest(w)));
    }
    return out;
  }

  // The newest versions restored by the engine match the tree.
  void expectRestores(const std::string& name) {
    const std::string destination = dir.file(name) + "/";
    const EngineExit r = run({"-r", destination, tree(), "1", "M", "1"});
    ASSERT_EQ(0, r.status) << r.output;
    std::string differences;
    EXPECT_EQ(0, runShell("diff -r " + shellQuote(tree()) + " " + shellQuote(destination + tree()), &differences))
        << differences;
  }

  // Three backups that age nothing (ten years, no version limit): a small
  // file, then a large one, then the large one rewritten. The objects only
  // the large file's first version uses.
  std::set<std::string> backUpThreeTimes() {
    writeIni({"retention=3650", "versions=0"});
    writeFile(tree() + "/small.txt", noise(3000, 2));
    upload();
    const std::set<std::string> small = objects();
    writeFile(tree() + "/large.bin", noise(kLargeFile, 1));
    upload();
    std::set<std::string> firstLarge;
    for (const std::string& o : objects())
      if (small.count(o) == 0) firstLarge.insert(o);
    EXPECT_GE(firstLarge.size(), 3u);
    writeFile(tree() + "/large.bin", noise(kLargeFile, 3));
    upload();
    return firstLarge;
  }

  // After retention: the large file's first version and its blocks are gone;
  // every other block stays, and the tree restores from the vault.
  void expectAgedAway(const std::set<std::string>& firstLarge, const std::set<std::string>& before) {
    EXPECT_EQ("2\n", sql("SELECT COUNT(*) FROM Files;", dir.file("fs.db")));
    const std::set<std::string> after = objects();
    EXPECT_EQ(listed(), after);
    std::set<std::string> expected;
    for (const std::string& o : before)
      if (firstLarge.count(o) == 0) expected.insert(o);
    EXPECT_EQ(expected, after);
    expectRestores("restored");
  }
};

TEST_F(UpkeepRun, VersionLimitAgesTheOldVersionAndOnlyItsBlocks) {
  const std::set<std::string> firstLarge = backUpThreeTimes();
  const std::set<std::string> before = objects();
  writeIni({"retention=3650", "versions=1"});
  upload();
  expectAgedAway(firstLarge, before);
  EXPECT_NE(std::string::npos,
            sessionLogs().find("1 old version of a file (" + std::to_string(firstLarge.size()) +
                               " blocks in total in all 1 storage vault(s)) has been aged away due to specified "
                               "retention policies"));
}

// Retention by date with a clock three days ahead and a period of one day:
// every version is then older than the cut-off, and each file keeps its
// newest one.
TEST_F(UpkeepRun, RetentionPeriodAgesVersionsBackedUpBeforeTheCutOff) {
  const std::set<std::string> firstLarge = backUpThreeTimes();
  const std::set<std::string> before = objects();
  {
    Settings s;
    s.config.baseName = "vorn";
    s.config.path = dir.path();
    s.config.vault = vaultFolder();
    s.config.remotePaths[kRpVault] = kDataFolder;
    s.config.dolocal = 1;
    s.config.conservememory = 1;
    s.config.retention = 1;
    ASSERT_EQ(0, openFSDB(dir.file("fs.db"), s.catalogues.fsDB, s.config.dbjournal, true));
    ASSERT_EQ(0, openVaultDB(vaultDB(), s.catalogues.vaultDB[0], s.config.dbjournal, true));
    s.run.clock = fixedClock(fileTimeNowUtc() + 3 * 864000000000LL);
    const int rc = apply_retention(s);
    closeAllDBs(s.catalogues);
    ASSERT_EQ(0, rc);
  }
  expectAgedAway(firstLarge, before);
}

// A content whose block map lost a row cannot be restored from that vault:
// the next backup flags its file, and the scan and the run store it again.
TEST_F(UpkeepRun, FileWithADamagedBlockMapIsBackedUpAgain) {
  writeFile(tree() + "/large.bin", noise(kLargeFile, 4));
  writeFile(tree() + "/small.txt", noise(3000, 5));
  upload();
  const std::string inode = sql("SELECT inodeID FROM Inodes GROUP BY inodeID HAVING COUNT(*)>1;", vaultDB());
  ASSERT_FALSE(inode.empty());
  const std::string blocks = sql("SELECT COUNT(*) FROM Inodes WHERE inodeID=" + inode + ";", vaultDB());
  sql("DELETE FROM Inodes WHERE inodeID=" + inode + " AND blocknum=1;", vaultDB());

  upload();

  EXPECT_NE(std::string::npos, sessionLogs().find("Triggering (a) re-backup of file [" + tree() + "/large.bin]"));
  EXPECT_EQ("0\n", sql("SELECT COUNT(*) FROM Files WHERE inodeID=0;", dir.file("fs.db")));
  EXPECT_EQ(blocks, sql("SELECT COUNT(DISTINCT blocknum) FROM Inodes WHERE inodeID=" + inode + ";", vaultDB()));
  expectRestores("healed");
}

}  // namespace
}  // namespace vorn::test
