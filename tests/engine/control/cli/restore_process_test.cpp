// The restore run as the user meets it: a tree backed up three times with
// changes in between, restored by the real engine with each mode and date
// and compared byte for byte with the copies saved after each backup; a
// damaged vault, a catalogue path that tries to leave the destination, and
// threaded against sequential fetching.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/control/backed_up_fixture.h"
#include "engine/control/run/job_end.h"
#include "engine/foundation/time/file_time.h"
#include "platform/process/processes.h"

namespace vorn::test {
namespace {

using Tree = std::map<std::string, std::string>;

constexpr int64_t kJan10 = 1736510400;  // 2025-01-10 12:00 UTC
constexpr int64_t kFeb10 = 1739188800;  // 2025-02-10 12:00 UTC
constexpr int64_t kMar10 = 1741608000;  // 2025-03-10 12:00 UTC

class Restore : public BackedUpFolder {
 protected:
  void SetUp() override {
    BackedUpFolder::SetUp();
    put("docs/one.txt", "first version of one\n", kJan10);
    put("docs/deep/two.bin", noise(2 * 1024 * 1024 + 1000, 1), kJan10);
    put("name with spaces \xC3\xA9.txt", "spaces\n", kJan10);
    put("empty", "", kJan10);
    std::filesystem::create_symlink("docs/one.txt", tree + "/link-to-one");
    backUp(catalogueDate(2026, 1, 5));
    first = snapshot();
    put("docs/one.txt", "second version of one, the longest of the three\n", kFeb10);
    put("docs/deep/two.bin", noise(2 * 1024 * 1024 + 3000, 2), kFeb10);
    backUp(catalogueDate(2026, 2, 5));
    second = snapshot();
    put("docs/one.txt", "3\n", kMar10);
    put("docs/new.txt", "new in the third backup\n", kMar10);
    backUp(catalogueDate(2026, 3, 5));
    third = snapshot();
  }

  static Tree only(const Tree& from, const std::vector<std::string>& names) {
    Tree out;
    for (const std::string& n : names) out[n] = from.at(n);
    return out;
  }

  std::string destination(const std::string& name) { return dir.file(name) + "/"; }

  Tree first, second, third;
};

// A catalogue that was lost (here removed; the engine makes an empty one)
// selects nothing: the restore says why and what brings the catalogue back,
// and fails. A selection that matches nothing in a full catalogue, or a date
// before the first backup, fails too and says so; a name given as its raw
// bytes (not UTF-8) finds the file of that name.
using LostCatalogue = BackedUpFolder;

TEST_F(LostCatalogue, ARestoreFromAnEmptyCatalogueFailsAndNamesResetall) {
  put("one.txt", "one\n", kJan10);
  put(std::string("caf\xe9.txt"), "latin\n", kJan10);
  backUp(catalogueDate(2026, 1, 5));
  struct Unmatched {
    const char* name;
    std::vector<std::string> args;
  } unmatched[] = {
      {"a folder never backed up", {"-r", dir.file("out-a") + "/", tree + "/none-such", "1", "M", "1"}},
      {"a date before the first backup",
       {"-rold", dir.file("out-a") + "/", tree, "1990-01-01+00:00:00", "1", "M", "1"}},
  };
  for (const Unmatched& u : unmatched) {
    SCOPED_TRACE(u.name);
    const EngineExit r = run(u.args);
    EXPECT_NE(0, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("Nothing was restored: no backed-up file matches")) << r.output;
  }
  const EngineExit raw = run({"-r", dir.file("out-c") + "/", tree + "/caf\xe9.txt", "0", "M", "1"});
  EXPECT_EQ(0, raw.status) << raw.output;
  EXPECT_EQ("latin\n", readFile(dir.file("out-c") + tree + "/caf\xe9.txt")) << raw.output;

  ASSERT_TRUE(platform::removeFile(dir.file("fs.db")).ok());
  const EngineExit lost = run({"-r", dir.file("out-b") + "/", tree, "1", "M", "1"});
  EXPECT_NE(0, lost.status) << lost.output;
  EXPECT_NE(std::string::npos, lost.output.find("\"-resetall\" brings it back")) << lost.output;
  EXPECT_FALSE(platform::pathExists(dir.file("out-b") + tree));
}

// Each mode restores exactly the versions its dates select; the tree below
// the destination is compared with the copy saved after each backup.
TEST_F(Restore, EachModeRestoresTheVersionsItsDatesSelect) {
  struct Case {
    std::vector<std::string> args;  // between destination/selection and the recurse argument
    std::string dateColumn;
    std::function<Tree()> expected;
  };
  const std::vector<std::pair<std::string, Case>> cases = {
      {"-r", {{}, "M", [&] { return third; }}},
      {"-rold", {{"2025-02-01+00:00:00"}, "M", [&] { return first; }}},
      {"-rnew", {{"2025-03-01+00:00:00"}, "M", [&] { return only(third, {"docs/one.txt", "docs/new.txt"}); }}},
      {"-rbet",
       {{"2025-02-01+00:00:00", "2025-03-01+00:00:00"}, "M",
        [&] { return only(second, {"docs/one.txt", "docs/deep/two.bin"}); }}},
      {"-rnew",
       {{"2026-02-01+00:00:00"}, "B",
        [&] { return only(third, {"docs/one.txt", "docs/deep/two.bin", "docs/new.txt"}); }}},
  };
  int n = 0;
  for (const auto& [option, c] : cases) {
    const std::string dest = destination("out" + std::to_string(++n));
    SCOPED_TRACE(option + " " + c.dateColumn + " " + dest);
    std::vector<std::string> args = {option, dest, tree};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"1", c.dateColumn, "1"});
    const EngineExit r = run(args);
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ("", treeDifference(c.expected(), filesBelow(restoredTree(dest)))) << r.output;
  }
}

TEST_F(Restore, LatestRestoresModifyTimesAndLinks) {
  const std::string dest = destination("out");
  const EngineExit r = run({"-r", dest, tree, "1", "M", "1"});
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("restoring files[5] bytes [")) << r.output;
  const std::string root = restoredTree(dest);
  EXPECT_EQ(kMar10, platform::statPath(root + "/docs/one.txt").mtimeSec);
  EXPECT_EQ(kFeb10, platform::statPath(root + "/docs/deep/two.bin").mtimeSec);
  EXPECT_EQ("docs/one.txt", std::filesystem::read_symlink(root + "/link-to-one").string());
  // The last Restore row holds the run's totals: five files and one link.
  EXPECT_EQ(" |6|100|2100185|100|0\n",
            sql("SELECT stage,total_files,percent_files,total_bytes,percent_bytes,errors FROM Restore;"));
}

// "-rall" keeps every version apart, named by its backup and modify dates.
TEST_F(Restore, EveryVersionLandsSideBySide) {
  const std::string dest = destination("out");
  const EngineExit r = run({"-rall", dest, tree, "1", "1"});
  ASSERT_EQ(0, r.status) << r.output;
  const Tree got = filesBelow(restoredTree(dest));
  EXPECT_EQ(8u, got.size());
  auto name = [](int64_t backup, int64_t mtime, const std::string& folder, const std::string& file) {
    const CivilTime b = civilFromFileTime(backup);
    const CivilTime m = civilFromFileTime(toLocalFileTime(fileTimeFromPosix(mtime)));
    char text[160];
    std::snprintf(text, sizeof text, "backup_date_%04d_%02d_%02d_%02d_%02d_%02d_modify_date_%04d_%02d_%02d_%02d_%02d_%02d_",
                  b.year, b.month, b.day, b.hour, b.minute, b.second, m.year, m.month, m.day, m.hour, m.minute,
                  m.second);
    return folder + text + file;
  };
  EXPECT_EQ(first.at("docs/one.txt"), got.at(name(catalogueDate(2026, 1, 5), kJan10, "docs/", "one.txt")));
  EXPECT_EQ(second.at("docs/one.txt"), got.at(name(catalogueDate(2026, 2, 5), kFeb10, "docs/", "one.txt")));
  EXPECT_EQ(third.at("docs/one.txt"), got.at(name(catalogueDate(2026, 3, 5), kMar10, "docs/", "one.txt")));
  EXPECT_TRUE(second.at("docs/deep/two.bin") == got.at(name(catalogueDate(2026, 2, 5), kFeb10, "docs/deep/", "two.bin")));
}

// A missing block fails its file only: the file already at the target stays
// as it was, no temporary file is left, the other files are restored, and
// the job ends with one error that names the file.
TEST_F(Restore, AMissingBlockFailsOnlyItsFileAndLeavesTheTargetAlone) {
  const std::vector<std::string> objects = objectsOf("docs/deep/two.bin");
  ASSERT_EQ(3u, objects.size());
  ASSERT_TRUE(platform::removeFile(objects[1]).ok());
  const std::string dest = destination("out");
  const std::string target = restoredTree(dest) + "/docs/deep/two.bin";
  std::filesystem::create_directories(std::filesystem::path(target).parent_path());
  writeFile(target, "the copy that was here before");

  const EngineExit r = run({"-r", dest, tree, "1", "M", "1"});
  EXPECT_EQ(exitByte(1), r.status) << r.output;
  EXPECT_EQ("the copy that was here before", readFile(target));
  EXPECT_EQ(1u, filesBelow(std::filesystem::path(target).parent_path().string()).size());
  Tree expected = third;
  expected["docs/deep/two.bin"] = "the copy that was here before";
  EXPECT_EQ("", treeDifference(expected, filesBelow(restoredTree(dest))));
  const std::string messages = sql("SELECT msg FROM Message WHERE type='Error';");
  EXPECT_NE(std::string::npos, messages.find(tree + "/docs/deep/two.bin")) << messages;
}

// A restore with as many failed files as one of the engine's own codes (717:
// closed by SIGTERM) does not end with that code: its code is held below
// them, as a backup's is, and the session keeps the whole count. The files
// share one block, which the vault has lost.
using ManyFailures = BackedUpFolder;

TEST_F(ManyFailures, ARestoreNeverEndsWithTheCodeOfItsFailureCount) {
  constexpr int kFiles = 717;
  for (int i = 0; i < kFiles; ++i) put("f" + std::to_string(i), "one block for all of them\n", kJan10);
  backUp(catalogueDate(2026, 1, 5));
  for (const auto& e : std::filesystem::recursive_directory_iterator(objectFolder()))
    if (e.is_regular_file()) std::filesystem::remove(e.path());

  const EngineExit r = run({"-r", dir.file("out") + "/", tree, "1", "M", "1"});
  EXPECT_EQ(exitByte(kMaxCountCode), r.status) << r.output;
  EXPECT_EQ(std::to_string(kMaxCountCode) + "\n", sql("SELECT retcode FROM Session ORDER BY rowid DESC LIMIT 1;"));
  EXPECT_LE(kFiles, std::stoi(sql("SELECT errors FROM Session ORDER BY rowid DESC LIMIT 1;")));
}

// A version that replaces a file already there is written under a part name
// beside it until it takes the file's place, and its folder is listed first:
// the whole copies a restore killed at that point leaves are removed by the
// next engine of the program folder.
TEST_F(Restore, CopiesAKilledRestoreLeavesBesideReplacedFilesAreRemovedAtStart) {
  const std::string dest = destination("out");
  const std::string folder = restoredTree(dest) + "/docs";
  std::filesystem::create_directories(folder);
  writeFile(folder + "/one.txt", "the copy that was here before");
  const EngineExit r = run({"-r", dest, tree, "1", "M", "1"});
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_EQ(third.at("docs/one.txt"), readFile(folder + "/one.txt"));
  const std::string list = readFile(dir.file("vorn.parts"));
  const size_t entry = list.rfind(" " + platform::resolvedPath(folder) + '\0');
  ASSERT_NE(std::string::npos, entry) << list;
  ASSERT_GE(entry, 16u);
  const std::string token = list.substr(entry - 16, 16);

  // What a kill between the copy's flush and its rename leaves.
  const std::string left = folder + "/.one.txt." + token + "-1.part";
  writeFile(left, third.at("docs/one.txt"));
  const EngineExit next = run({"-genmb", "1", "2"});
  EXPECT_EQ(0, next.status) << next.output;
  EXPECT_FALSE(platform::pathExists(left));
  EXPECT_EQ(third.at("docs/one.txt"), readFile(folder + "/one.txt"));
}

// A content whose map holds rows of a second cut over the first (as older
// engines recorded a content backed up again) restores from the first cut;
// the next backup of that content writes its map whole again.
TEST_F(Restore, AMapHoldingTwoCutsRestoresAndIsWrittenWholeAgain) {
  std::string inode = sql(
      "SELECT f.inodeID FROM Files f JOIN Dirs d ON d.dirID=f.dirID AND d.fileID=f.fileID AND d.type=1 WHERE "
      "d.name='two.bin' ORDER BY f.backup_date DESC LIMIT 1;",
      dir.file("fs.db"));
  inode.pop_back();
  const std::string map = "SELECT blocknum FROM Inodes WHERE inodeID=" + inode + " ORDER BY blocknum;";
  ASSERT_EQ("0\n1\n2\n", sql(map, dir.file("vault0000.db")));
  onCatalogue("vault", "INSERT INTO Inodes (inodeID,blockID,blocknum) SELECT inodeID,blockID,1 FROM Inodes WHERE inodeID=" +
                           inode + " AND blocknum=2;");
  onCatalogue("vault", "INSERT INTO Inodes (inodeID,blockID,blocknum) SELECT inodeID,blockID,3 FROM Inodes WHERE inodeID=" +
                           inode + " AND blocknum=0;");
  const std::string dest = destination("out");
  const EngineExit r = run({"-r", dest, tree, "1", "M", "1"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_EQ("", treeDifference(third, filesBelow(restoredTree(dest))));

  put("docs/deep/two.bin", third.at("docs/deep/two.bin"), kMar10 + 60);
  backUp(catalogueDate(2026, 3, 6));
  EXPECT_EQ("0\n1\n2\n", sql(map, dir.file("vault0000.db")));
}

// With overwrite 0 a file already there is kept and is no error.
TEST_F(Restore, WithoutOverwriteAPresentFileIsKept) {
  const std::string dest = destination("out");
  const std::string target = restoredTree(dest) + "/docs/one.txt";
  std::filesystem::create_directories(std::filesystem::path(target).parent_path());
  writeFile(target, "kept");
  const EngineExit r = run({"-r", dest, tree, "1", "M", "0"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_EQ("kept", readFile(target));
  EXPECT_EQ(third.at("docs/new.txt"), readFile(restoredTree(dest) + "/docs/new.txt"));
}

// A selection names one file, not the files whose names begin with it; a
// folder without subfolders restores its own files only.
TEST_F(Restore, SelectionsOfAFileAndOfAFolderWithoutSubfolders) {
  put("docs/one.txt.bak", "a name that begins like one.txt\n", kMar10);
  backUp(catalogueDate(2026, 3, 6));
  const std::string fileDest = destination("file");
  ASSERT_EQ(0, run({"-r", fileDest, tree + "/docs/one.txt", "0", "M", "1"}).status);
  EXPECT_EQ("", treeDifference(only(third, {"docs/one.txt"}), filesBelow(restoredTree(fileDest))));
  const std::string folderDest = destination("folder");
  ASSERT_EQ(0, run({"-r", folderDest, tree + "/docs", "0", "M", "1"}).status);
  Tree expected = only(third, {"docs/one.txt", "docs/new.txt"});
  expected["docs/one.txt.bak"] = "a name that begins like one.txt\n";
  EXPECT_EQ("", treeDifference(expected, filesBelow(restoredTree(folderDest))));
}

// Selections from a file: one a line, " /s" for subfolders.
TEST_F(Restore, SelectionsFromAFile) {
  writeFile(dir.file("sels.txt"), "\"" + tree + "/docs/deep\" /s\r\n\r\n" + tree + "/empty\n");
  const std::string dest = destination("out");
  ASSERT_EQ(0, run({"-r", dest, "@" + dir.file("sels.txt"), "2", "M", "1"}).status);
  EXPECT_EQ("", treeDifference(only(third, {"docs/deep/two.bin", "empty"}), filesBelow(restoredTree(dest))));
  EXPECT_TRUE(platform::pathExists(dir.file("sels.txt")));
}

// A catalogue path with "..", or a link inside the destination, cannot take
// a restore out of the destination folder.
TEST_F(Restore, NothingIsWrittenOutsideTheDestination) {
  const std::string outside = dir.file("outside");
  ASSERT_TRUE(platform::makeDirectory(outside).ok());
  {
    SCOPED_TRACE("a folder path with ..");
    onCatalogue("fs.db", "UPDATE Dirs SET path='/../outside/' WHERE type=0 AND path='" + tree + "/docs/deep/';");
    const std::string dest = destination("out");
    const EngineExit r = run({"-r", dest, "", "1", "M", "1"});
    EXPECT_EQ(exitByte(1), r.status) << r.output;
    EXPECT_TRUE(filesBelow(outside).empty());
    EXPECT_EQ(third.at("docs/one.txt"), readFile(restoredTree(dest) + "/docs/one.txt"));
  }
  {
    SCOPED_TRACE("a link inside the destination");
    const std::string dest = destination("linked");
    ASSERT_TRUE(platform::makeDirectory(dest).ok());
    const std::string firstComponent = tree.substr(1, tree.find('/', 1) - 1);
    std::filesystem::create_symlink(outside, dest + firstComponent);
    const EngineExit r = run({"-r", dest, tree, "1", "M", "1"});
    EXPECT_NE(0, r.status) << r.output;
    EXPECT_TRUE(filesBelow(outside).empty());
  }
}

// Blocks fetched on restore threads or one by one give the same bytes.
TEST_F(Restore, ThreadedAndSequentialFetchGiveTheSameBytes) {
  for (const char* threads : {"threads=0", "threads=1"}) {
    SCOPED_TRACE(threads);
    writeIni({threads});
    const std::string dest = destination(std::string("out-") + threads);
    const EngineExit r = run({"-r", dest, tree, "1", "M", "1"});
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ("", treeDifference(third, filesBelow(restoredTree(dest))));
  }
}

}  // namespace
}  // namespace vorn::test
