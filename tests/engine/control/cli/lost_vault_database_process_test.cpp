// A local vault database lost between two backups (removed, or cut in half
// as a crash of the disk leaves it): the next backup takes it back from the
// vault's own copy, so every version that restored before still restores,
// the vault's copies are never replaced by an emptier database, and the
// catalogue checks and the clean-up accept what the next runs leave.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "engine/control/engine_fixture.h"
#include "engine/control/backed_up_fixture.h"
#include "engine/foundation/time/dates.h"
#include "platform/fs/file_restore.h"
#include "platform/fs/files.h"

namespace vorn::test {
namespace {

using Tree = std::map<std::string, std::string>;

// The modify times of the three versions: the 10th of January, February and
// March 2025, 12:00 UTC.
constexpr int64_t kVersionTimes[] = {1736510400, 1739188800, 1741608000};
constexpr int kSmallFiles = 300;  // enough block rows for the database to span many pages

class LostVaultDatabase : public SelectedTree {
 protected:
  std::string vaultDB() const { return dir.file("vault0000.db"); }
  std::string metaFolder() const { return vaultFolder() + "/vorn/acct/meta/example.com/pc-one"; }
  std::string dayCopy() const {
    char day[3];
    std::snprintf(day, sizeof day, "%02d", currentTime(false).tm_mday);
    return metaFolder() + "/" + day + "/vault0000.db";
  }

  void put(const std::string& relative, const std::string& bytes, int64_t mtime) {
    const std::string path = tree() + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    writeFile(path, bytes);
    ASSERT_EQ(0u, platform::setModifyTime(path, mtime, 0));
  }

  void backUp() {
    const EngineExit up = run({"-upload", "0"});
    ASSERT_EQ(0, up.status) << up.output;
  }

  int64_t blockRows(const std::string& database) {
    return std::stoll("0" + sql("SELECT count(*) FROM Blocks;", database));
  }

  // The tree as a restore of the mode and date gives it.
  Tree restored(const std::string& name, const std::vector<std::string>& modeAndDate) {
    const std::string dest = dir.file(name) + "/";
    std::vector<std::string> args = modeAndDate;
    args.insert(args.begin() + 1, {dest, tree()});
    args.insert(args.end(), {"1", "M", "1"});
    const EngineExit r = run(args);
    EXPECT_EQ(0, r.status) << r.output;
    return BackedUpFolder::filesBelow(dest + tree());
  }

  // Two backups of a tree, the first version of each file kept as first.
  void twoBackups() {
    put("docs/one.txt", "first version of one\n", kVersionTimes[0]);
    put("docs/two.bin", noise(2 * 1024 * 1024 + 1000, 1), kVersionTimes[0]);
    for (int i = 0; i < kSmallFiles; ++i) put("small/" + std::to_string(i), noise(3000, 100 + i), kVersionTimes[0]);
    backUp();
    first = BackedUpFolder::filesBelow(tree());
    put("docs/one.txt", "second version of one, longer than the first\n", kVersionTimes[1]);
    put("docs/two.bin", noise(2 * 1024 * 1024 + 3000, 2), kVersionTimes[1]);
    backUp();
    second = BackedUpFolder::filesBelow(tree());
  }

  // Both copies of the vault database in the vault, as they are.
  std::vector<std::string> vaultCopies() { return {readFile(metaFolder() + "/vault0000.db"), readFile(dayCopy())}; }

  Tree first, second;
};

struct Loss {
  const char* name;
  std::function<void(const std::string& database)> lose;
};

const Loss kLosses[] = {
    {"removed", [](const std::string& db) { ASSERT_TRUE(platform::removeFile(db).ok()); }},
    {"cut in half",
     [](const std::string& db) { std::filesystem::resize_file(db, std::filesystem::file_size(db) / 2); }},
};

TEST_F(LostVaultDatabase, TheNextBackupTakesItBackFromTheVaultsCopy) {
  twoBackups();
  const int64_t recorded = blockRows(vaultDB());
  ASSERT_GT(recorded, kSmallFiles);
  ASSERT_EQ(recorded, blockRows(metaFolder() + "/vault0000.db"));
  int round = 0;
  for (const Loss& loss : kLosses) {
    SCOPED_TRACE(loss.name);
    ++round;
    loss.lose(vaultDB());
    put("docs/one.txt", "third version " + std::to_string(round) + "\n", kVersionTimes[2] + round);
    backUp();
    Tree third = BackedUpFolder::filesBelow(tree());
    EXPECT_NE(std::string::npos, sessionLogs().find("block records taken back from vault [Local], copy [" +
                                                    metaFolder() + "/vault0000.db]"));

    // The vault's copies hold every block record they held.
    EXPECT_LE(recorded, blockRows(metaFolder() + "/vault0000.db"));
    EXPECT_LE(recorded, blockRows(dayCopy()));
    EXPECT_EQ("0\n", sql("SELECT count(*) FROM Blocks WHERE blockID IS NULL OR i1 IS NULL;", vaultDB()));
    EXPECT_EQ("0\n", sql("SELECT count(*) FROM Inodes WHERE blockID IS NULL OR inodeID IS NULL;", vaultDB()));

    const std::string r = std::to_string(round);
    EXPECT_EQ("", BackedUpFolder::treeDifference(first, restored("jan" + r, {"-rold", "2025-02-01+00:00:00"})));
    EXPECT_EQ("", BackedUpFolder::treeDifference(second, restored("feb" + r, {"-rold", "2025-03-01+00:00:00"})));
    EXPECT_EQ("", BackedUpFolder::treeDifference(third, restored("mar" + r, {"-r"})));

    const EngineExit check = run({"-checkDBs"});
    EXPECT_EQ(0, check.status) << check.output;
    const EngineExit cleanup = run({"-cleanupvaults"});
    EXPECT_EQ(0, cleanup.status) << cleanup.output;
  }
}

// No copy in the vault reads whole (each cut short): the database is not
// taken back, the run says so, and the copies are kept as they are rather
// than replaced by the nearly empty database.
TEST_F(LostVaultDatabase, AnEmptierDatabaseIsNotStoredOverTheCopies) {
  twoBackups();
  ASSERT_TRUE(platform::removeFile(vaultDB()).ok());
  for (const std::string& copy : {metaFolder() + "/vault0000.db", dayCopy()})
    std::filesystem::resize_file(copy, std::filesystem::file_size(copy) / 3);
  const std::vector<std::string> kept = vaultCopies();
  put("docs/one.txt", "third version\n", kVersionTimes[2]);

  const EngineExit up = run({"-upload", "0"});
  EXPECT_NE(0, up.status) << up.output;
  const std::string logs = sessionLogs();
  EXPECT_NE(std::string::npos, logs.find("no copy of it in the vault reads whole"));
  EXPECT_NE(std::string::npos, logs.find("the copy is kept and not written over"));
  EXPECT_TRUE(kept == vaultCopies());
}

}  // namespace
}  // namespace vorn::test
