// "-upload" as the scheduling service runs it: the engine program on a
// program folder of its own backs up a real tree into the local vault folder,
// and a run killed in the middle leaves catalogues from which the next run
// completes the backup.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include "engine/control/engine_fixture.h"
#include "engine/foundation/keys/digests.h"
#include "engine/foundation/text/text.h"
#include "platform/fs/file_restore.h"
#include "platform/fs/files.h"

namespace vorn {
namespace {

using test::EngineExit;

using test::noise;

bool isBlockName(const std::string& name) {
  return name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class Upload : public test::SelectedTree {
 protected:
  std::string fsDB() const { return dir.file("fs.db"); }
  std::string vaultDB() const { return dir.file("vault0000.db"); }

  // Every block object of the local vault: name -> size.
  std::map<std::string, uintmax_t> objects() {
    std::map<std::string, uintmax_t> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(vaultFolder())) {
      const std::string name = e.path().filename().string();
      if (e.is_regular_file() && name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string::npos)
        out[name] = e.file_size();
    }
    return out;
  }

  // The session logs of the program folder as UTF-8.
  std::string logs() { return sessionLogs(); }

  // What a restore needs of the catalogues is there: no version pending,
  // every version's blocks named in the vault database, and each of those
  // blocks stored whole under its name (its object as long as its row says).
  void expectCompleteCatalogues(size_t files) {
    EXPECT_EQ("0\n", sql("SELECT count(*) FROM Files WHERE inodeID=0;", fsDB()));
    EXPECT_EQ(std::to_string(files) + "\n",
              sql("SELECT count(DISTINCT fileID) FROM Files WHERE inodeID!=0;", fsDB()));
    std::istringstream inodes(sql("SELECT DISTINCT inodeID FROM Files WHERE inodeID>0;", fsDB()));
    std::string inode;
    while (std::getline(inodes, inode))
      EXPECT_NE("0\n", sql("SELECT count(*) FROM Inodes WHERE inodeID=" + inode + ";", vaultDB())) << inode;
    EXPECT_EQ("0\n", sql("SELECT count(*) FROM Inodes WHERE blockID NOT IN (SELECT blockID FROM Blocks);", vaultDB()));
    const auto stored = objects();
    std::istringstream blocks(sql("SELECT i1,i2,i3,i4,bytes FROM Blocks;", vaultDB()));
    std::string row;
    while (std::getline(blocks, row)) {
      DigestWords w{};
      int64_t bytes = 0;
      ASSERT_EQ(5, std::sscanf(row.c_str(), "%ld|%ld|%ld|%ld|%ld", &w[0], &w[1], &w[2], &w[3], &bytes));
      const auto it = stored.find(digestToHex(wordsToDigest(w)));
      ASSERT_NE(stored.end(), it) << row;
      EXPECT_EQ(static_cast<uintmax_t>(bytes), it->second);
    }
  }
};

TEST_F(Upload, BacksUpTheTreeThenFindsNothingChanged) {
  test::writeFile(tree() + "/a.txt", noise(300000, 1));
  test::writeFile(tree() + "/b b.txt", noise(5 * 1024 * 1024, 2));
  EngineExit first = run({"-upload"});
  EXPECT_EQ(0, first.status) << first.output;
  expectCompleteCatalogues(2);
  const auto stored = objects();
  EXPECT_NE(std::string::npos, logs().find("Backing up approximately 2 files"));

  EngineExit second = run({"-upload", "0"});
  EXPECT_EQ(0, second.status) << second.output;
  EXPECT_EQ(stored, objects());
  const std::string text = logs();
  EXPECT_NE(std::string::npos, text.find("No files selected for backup have changed since last backup"));
  // "-upload 0" is an ordinary backup; only "-upload 1" forces a full one.
  EXPECT_EQ(std::string::npos, text.find("Forced full backup specified"));
  EngineExit forced = run({"-upload", "1"});
  EXPECT_EQ(0, forced.status) << forced.output;
  EXPECT_NE(std::string::npos, logs().find("Forced full backup specified"));
}

// Files of one line repeated, backed up again with their content unchanged
// (touched, and forced): a later cut of periodic data can choose other block
// boundaries than the first, yet every file restores byte for byte after
// each backup. Two of them are small files, the others large ones.
TEST_F(Upload, UnchangedPeriodicFilesBackedUpAgainRestoreWhole) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 8; ++i) {
    const std::string line = "line " + std::to_string(i) + " " + std::string(static_cast<size_t>(11 * i + 23), 'x') + "\n";
    const size_t size = i < 2 ? 2300000 + static_cast<size_t>(i) * 1100000
                              : 4 * 1024 * 1024 + static_cast<size_t>(i - 2) * 190000;
    std::string bytes;
    while (bytes.size() < size) bytes += line;
    files["p" + std::to_string(i) + ".txt"] = bytes;
    test::writeFile(tree() + "/p" + std::to_string(i) + ".txt", bytes);
  }
  int64_t mtime = 1700000000;
  int round = 0;
  for (const std::vector<std::string>& backup :
       std::vector<std::vector<std::string>>{{"-upload", "0"}, {"-upload", "0"}, {"-upload", "1"}}) {
    SCOPED_TRACE(++round);
    mtime += 3600;
    for (const auto& [name, bytes] : files) ASSERT_EQ(0u, platform::setModifyTime(tree() + "/" + name, mtime, 0));
    const EngineExit up = run(backup);
    ASSERT_EQ(0, up.status) << up.output;
    const std::string dest = dir.file("out" + std::to_string(round)) + "/";
    const EngineExit r = run({"-r", dest, tree(), "1", "M", "1"});
    EXPECT_EQ(0, r.status) << r.output;
    for (const auto& [name, bytes] : files) {
      const std::string got = platform::pathExists(dest + tree() + "/" + name) ? test::readFile(dest + tree() + "/" + name) : "";
      EXPECT_TRUE(got == bytes) << name << ": " << got.size() << " of " << bytes.size() << " bytes";
    }
  }
}

// Mounts inside a selected folder are not entered: another file system
// (a tmpfs) and a bind mount of a folder of the same file system, which
// shares its device number. A restore gives each mount point back as an
// empty folder and succeeds.
TEST_F(Upload, MountsInsideTheSelectionAreLeftOutAndComeBackAsEmptyFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  test::writeFile(tree() + "/kept.txt", "kept\n");
  const std::string other = dir.file("elsewhere");
  std::filesystem::create_directories(other);
  test::writeFile(other + "/shown.txt", "shown through the bind mount\n");
  std::filesystem::create_directories(tree() + "/tmp");
  std::filesystem::create_directories(tree() + "/bind");
  if (::mount("tmpfs", (tree() + "/tmp").c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "no tmpfs here";
  struct Unmount {
    std::vector<std::string> at;
    ~Unmount() {
      for (const std::string& f : at) ::umount2(f.c_str(), MNT_DETACH);
    }
  } unmount{{tree() + "/tmp"}};
  test::writeFile(tree() + "/tmp/inside.txt", "on the tmpfs\n");
  ASSERT_EQ(0, ::mount(other.c_str(), (tree() + "/bind").c_str(), nullptr, MS_BIND, nullptr)) << std::strerror(errno);
  unmount.at.push_back(tree() + "/bind");

  const EngineExit up = run({"-upload", "0"});
  ASSERT_EQ(0, up.status) << up.output;
  const std::string history = run({"-history"}).output;
  EXPECT_NE(std::string::npos, history.find("kept.txt")) << history;
  EXPECT_EQ(std::string::npos, history.find("inside.txt")) << history;
  EXPECT_EQ(std::string::npos, history.find("shown.txt")) << history;

  const std::string dest = dir.file("out") + "/";
  const EngineExit r = run({"-r", dest, tree(), "1", "M", "1"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_EQ("kept\n", test::readFile(dest + tree() + "/kept.txt"));
  for (const char* mountPoint : {"/tmp", "/bind"}) {
    SCOPED_TRACE(mountPoint);
    EXPECT_TRUE(std::filesystem::is_directory(dest + tree() + mountPoint));
    EXPECT_TRUE(std::filesystem::is_empty(dest + tree() + mountPoint));
  }
}

TEST_F(Upload, WithoutASelectionsFileNothingIsBackedUp) {
  std::filesystem::remove(dir.file("vorn.sel"));
  EngineExit r = run({"-upload"});
  EXPECT_NE(std::string::npos, r.output.find("Cannot find a selections file\n"));
  EXPECT_EQ(test::exitByte(911), r.status);
  EXPECT_EQ("failed to load selection file|-124\n", sql("SELECT stage, retcode FROM Session;"));
}

// 911 cut to a byte would read as 143, "killed by SIGTERM": the status is
// the one the table gives it, and the session log keeps the whole code.
TEST_F(Upload, AFatalEndExitsWithItsOwnStatusAndLogsTheWholeCode) {
  std::filesystem::remove(dir.file("vorn.sel"));
  const EngineExit r = run({"-upload"});
  EXPECT_EQ(202, r.status) << r.output;
  std::string log;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("logs"))) log += test::readFile(e.path().string());
  std::string wide;
  ASSERT_EQ(0, utf8ToUtf16leBytes("The engine ends with code 911 (exit status 202)", wide));
  EXPECT_NE(std::string::npos, log.find(wide));
}

// Killed once its first blocks are stored, with the catalogues on disk or
// held in memory: the next run completes the backup.
class KilledUpload : public Upload, public ::testing::WithParamInterface<int> {};

TEST_P(KilledUpload, NextRunCompletesTheBackup) {
  writeIni({"conservememory=" + std::to_string(GetParam())});
  constexpr int kFiles = 160;  // small ones for the workers, some above 4 MiB for the run's thread
  for (int i = 0; i < kFiles; ++i)
    test::writeFile(tree() + "/f" + std::to_string(i), noise(i % 40 == 0 ? 5 * 1024 * 1024 : 60000, 10 + i));
  auto engine = start({"-upload"});
  bool storing = false;
  for (int i = 0; i < 6000 && !storing; ++i) {
    if (std::filesystem::exists(vaultFolder()))
      for (const auto& e : std::filesystem::recursive_directory_iterator(vaultFolder()))
        storing |= e.is_regular_file() && isBlockName(e.path().filename().string());
    if (!storing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(storing);
  ::kill(engine->pid(), SIGKILL);
  EngineExit killed = finish(*engine);
  EXPECT_EQ(-1, killed.status);

  EngineExit next = run({"-upload"});
  EXPECT_EQ(0, next.status) << next.output;
  expectCompleteCatalogues(kFiles);
}

INSTANTIATE_TEST_SUITE_P(Catalogues, KilledUpload, ::testing::Values(1, 0),
                         [](const auto& info) { return info.param ? "OnDisk" : "InMemory"; });

}  // namespace
}  // namespace vorn
