// The file a restore writes before it takes its target's place: the target
// shows nothing of it until commit, an abandoned one leaves nothing behind,
// and a file already there is replaced whole, also where the system makes
// no unnamed files.
#include "platform/fs/file_restore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/fault_seam.h"
#include "platform/fs/files.h"
#include "support/test_support.h"

namespace {

using platform::PendingFile;
using vorn::test::readFile;
using vorn::test::TempDir;
using vorn::test::writeFile;

size_t entriesIn(const std::string& folder) {
  std::vector<platform::DirEntry> entries;
  EXPECT_TRUE(platform::listDirectory(folder, entries).ok());
  return entries.size();
}

// The folder a pending file is opened in (openIn), or none (open by path).
const platform::OpenFolder* g_folder = nullptr;

uint32_t openFor(PendingFile& file, const std::string& target) {
  return g_folder != nullptr ? file.openIn(*g_folder, target) : file.open(target);
}

// Writes bytes into a pending file for target and commits it with mode
// 0640 and a fixed modify time; the commit's result.
uint32_t writeAndCommit(const std::string& target, const std::string& bytes, bool& replaced) {
  PendingFile file;
  if (const uint32_t rc = openFor(file, target); rc != 0) return rc;
  EXPECT_TRUE(file.write(bytes.data(), bytes.size()));
  EXPECT_EQ(0u, file.setMode(0640));
  EXPECT_EQ(0u, file.setModifyTime(1500000000, 250));
  return file.commit(replaced);
}

// The pending files are opened for targets in the folder named, and what
// they did is looked at in the folder real (the same one, unless named has
// become a link since the folder was opened).
void expectPlacesAndReplacesIn(const std::string& named, const std::string& real) {
  const std::string target = named + "/file", placed = real + "/file";
  const std::string bytes(300000, 'r');
  {
    PendingFile file;
    ASSERT_EQ(0u, openFor(file, target));
    ASSERT_TRUE(file.write(bytes.data(), bytes.size()));
    EXPECT_FALSE(platform::pathExists(placed)) << "the target shows the file before it is finished";
  }
  EXPECT_EQ(0u, entriesIn(real)) << "an abandoned file is left";

  bool replaced = true;
  ASSERT_EQ(0u, writeAndCommit(target, bytes, replaced));
  EXPECT_FALSE(replaced);
  EXPECT_EQ(bytes, readFile(placed));
  struct stat st {};
  ASSERT_EQ(0, ::stat(placed.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
  EXPECT_EQ(1500000000, st.st_mtim.tv_sec);

  ASSERT_EQ(0u, writeAndCommit(target, "second", replaced));
  EXPECT_TRUE(replaced);
  EXPECT_EQ("second", readFile(placed));
  EXPECT_EQ(1u, entriesIn(real)) << "a temporary file is left";

  // A folder in the target's place stays; nothing is left beside it.
  ASSERT_TRUE(platform::makeDirectory(real + "/folder", 0755).ok());
  EXPECT_NE(0u, writeAndCommit(named + "/folder", "data", replaced));
  EXPECT_TRUE(platform::statPath(real + "/folder").isDir);
  EXPECT_EQ(2u, entriesIn(real));
}

// By path, and in the open folder: the folder itself is written in even
// after its path has become a link to another.
void expectPlacesAndReplaces() {
  {
    TempDir d;
    expectPlacesAndReplacesIn(d.path(), d.path());
  }
  TempDir d, elsewhere;
  uint32_t error = 0;
  const platform::OpenFolder folder =
      platform::openFolderPath(d.path(), false, 0, platform::LinksOnTheWay::kNone, error);
  ASSERT_TRUE(folder.isOpen()) << error;
  const std::string moved = d.path() + "-moved";
  ASSERT_TRUE(platform::renamePath(d.path(), moved).ok());
  ASSERT_EQ(0, ::symlink(elsewhere.path().c_str(), d.path().c_str()));
  g_folder = &folder;
  expectPlacesAndReplacesIn(d.path(), moved);
  g_folder = nullptr;
  EXPECT_EQ(0u, entriesIn(elsewhere.path())) << "a file went through the link";
  ASSERT_TRUE(platform::removeFile(d.path()).ok());
  ASSERT_TRUE(platform::renamePath(moved, d.path()).ok());
}

TEST(PendingFile, TheTargetShowsOnlyACommittedFile) { expectPlacesAndReplaces(); }

int openWithoutUnnamedFiles(const char* path, int flags, mode_t mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return platform::realSystemCalls().open(path, flags, mode);
}
int openatWithoutUnnamedFiles(int folder, const char* path, int flags, mode_t mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return platform::realSystemCalls().openat(folder, path, flags, mode);
}

TEST(PendingFile, AFileSystemWithoutUnnamedFilesGetsATemporaryName) {
  platform::SystemCalls table = platform::realSystemCalls();
  table.open = openWithoutUnnamedFiles;
  table.openat = openatWithoutUnnamedFiles;
  platform::SystemCallsOverride noUnnamed(table);
  expectPlacesAndReplaces();
}

// A flush that fails leaves the file that was there.
TEST(PendingFile, AFailedFlushLeavesTheReplacedFile) {
  TempDir d;
  const std::string target = d.file("file");
  writeFile(target, "old");
  platform::FailNthCall noFlush(platform::SystemCall::kFsync, 1, EIO);
  bool replaced = false;
  EXPECT_NE(0u, writeAndCommit(target, "new", replaced));
  EXPECT_TRUE(noFlush.fired());
  EXPECT_EQ("old", readFile(target));
  EXPECT_EQ(1u, entriesIn(d.path()));
}

}  // namespace
