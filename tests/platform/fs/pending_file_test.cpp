// The file a restore writes before it takes its target's place: the target
// shows nothing of it until commit, an abandoned one leaves nothing behind,
// and a file already there is replaced whole, also where the system makes
// no unnamed files.
#include "platform/fs/file_restore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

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
  EXPECT_EQ(0u, platform::listDirectory(folder, entries));
  return entries.size();
}

// Writes bytes into a pending file for target and commits it with mode
// 0640 and a fixed modify time; the commit's result.
uint32_t writeAndCommit(const std::string& target, const std::string& bytes, bool& replaced) {
  PendingFile file;
  if (const uint32_t rc = file.open(target); rc != 0) return rc;
  EXPECT_TRUE(file.write(bytes.data(), bytes.size()));
  EXPECT_EQ(0u, file.setMode(0640));
  EXPECT_EQ(0u, file.setModifyTime(1500000000, 250));
  return file.commit(replaced);
}

void expectPlacesAndReplaces() {
  TempDir d;
  const std::string target = d.file("file");
  const std::string bytes(300000, 'r');
  {
    PendingFile file;
    ASSERT_EQ(0u, file.open(target));
    ASSERT_TRUE(file.write(bytes.data(), bytes.size()));
    EXPECT_FALSE(platform::pathExists(target)) << "the target shows the file before it is finished";
  }
  EXPECT_EQ(0u, entriesIn(d.path())) << "an abandoned file is left";

  bool replaced = true;
  ASSERT_EQ(0u, writeAndCommit(target, bytes, replaced));
  EXPECT_FALSE(replaced);
  EXPECT_EQ(bytes, readFile(target));
  struct stat st {};
  ASSERT_EQ(0, ::stat(target.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
  EXPECT_EQ(1500000000, st.st_mtim.tv_sec);

  ASSERT_EQ(0u, writeAndCommit(target, "second", replaced));
  EXPECT_TRUE(replaced);
  EXPECT_EQ("second", readFile(target));
  EXPECT_EQ(1u, entriesIn(d.path())) << "a temporary file is left";

  // A folder in the target's place stays; nothing is left beside it.
  ASSERT_EQ(0u, platform::makeDirectory(d.file("folder"), 0755));
  EXPECT_NE(0u, writeAndCommit(d.file("folder"), "data", replaced));
  EXPECT_TRUE(platform::statPath(d.file("folder")).isDir);
  EXPECT_EQ(2u, entriesIn(d.path()));
}

TEST(PendingFile, TheTargetShowsOnlyACommittedFile) { expectPlacesAndReplaces(); }

int openWithoutUnnamedFiles(const char* path, int flags, mode_t mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return platform::realSystemCalls().open(path, flags, mode);
}

TEST(PendingFile, AFileSystemWithoutUnnamedFilesGetsATemporaryName) {
  platform::SystemCalls table = platform::realSystemCalls();
  table.open = openWithoutUnnamedFiles;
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
