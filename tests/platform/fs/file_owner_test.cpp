// Modes and owners a restore gives to folders and links: given to the entry
// itself, never through a symbolic link on the way or at the end (another
// user's link must not turn a restore into a chown of a file of their
// choice).
#include "platform/fs/file_owner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/errors.h"
#include "support/test_support.h"

namespace {

using platform::FileOwnership;
using vorn::test::TempDir;
using vorn::test::writeFile;

constexpr uint32_t kCantResolveName = platform::kErrorCantResolveFilename;
constexpr uint32_t kNotAFolder = platform::kErrorDirectory;

// Uses lstat, so a link reports its own owner rather than its target's. A failed call is recorded
// as a test failure and the zeroed struct is returned, because a gtest ASSERT cannot be used in a
// function that returns a value.
struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
  return st;
}

TEST(FileOwner, FoldersAreChangedOnlyWhenReachedWithoutLinks) {
  TempDir d;
  // Giving a folder to another user needs root, so other users run this test for the mode alone.
  const bool asRoot = ::geteuid() == 0;
  const std::string real = d.file("real"), sub = real + "/sub";
  std::filesystem::create_directories(sub);
  writeFile(d.file("file"), "x");
  std::filesystem::create_directory_symlink("real", d.file("via"));
  std::filesystem::create_directory_symlink("real/sub", d.file("sub-link"));
  ASSERT_EQ(0, ::chmod(sub.c_str(), 0755));
  FileOwnership o;
  o.hasMode = true;
  // Differs from the 0755 set above in both the setgid bit and the permission bits, so the masks
  // below are 07777 rather than 0777.
  o.mode = 02751;
  o.hasOwner = asRoot;
  o.uid = 65534;
  o.gid = 65533;

  struct Case {
    std::string path;
    uint32_t rc;
  };
  // The first two paths lead to sub through a link, one midway and one as the last name.
  for (const Case& c : {Case{d.file("via/sub"), kCantResolveName}, Case{d.file("sub-link"), kCantResolveName},
                        Case{d.file("file"), kNotAFolder}, Case{d.file("missing"), 2u}, Case{"relative", 161u}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.rc, platform::setFolderOwnership(c.path, o));
    // Checked after every refusal, since a followed link would have changed sub itself.
    EXPECT_EQ(0755u, lstatOf(sub).st_mode & 07777);
    EXPECT_EQ(::geteuid(), lstatOf(sub).st_uid);
  }
  // The same request succeeds by the real path, which shows that the refusals came from the paths
  // and not from the values in o.
  ASSERT_EQ(0u, platform::setFolderOwnership(sub, o));
  EXPECT_EQ(02751u, lstatOf(sub).st_mode & 07777);
  if (asRoot) {
    EXPECT_EQ(65534u, lstatOf(sub).st_uid);
    EXPECT_EQ(65533u, lstatOf(sub).st_gid);
  }
}

TEST(FileOwner, ALinkIsGivenItsOwnerNotItsTarget) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives a link away";
  TempDir d;
  std::filesystem::create_directory(d.file("real"));
  writeFile(d.file("real/target"), "x");
  std::filesystem::create_symlink("target", d.file("real/link"));
  std::filesystem::create_directory_symlink("real", d.file("via"));
  FileOwnership o;
  o.hasOwner = true;
  o.uid = 65534;
  o.gid = 65533;
  EXPECT_EQ(kCantResolveName, platform::setLinkOwnership(d.file("via/link"), o));
  // Root made the link, so uid 0 means the refused call changed nothing.
  EXPECT_EQ(0u, lstatOf(d.file("real/link")).st_uid);
  ASSERT_EQ(0u, platform::setLinkOwnership(d.file("real/link"), o));
  EXPECT_EQ(65534u, lstatOf(d.file("real/link")).st_uid);
  EXPECT_EQ(65533u, lstatOf(d.file("real/link")).st_gid);
  // A call that followed the link would have given the target away instead.
  EXPECT_EQ(0u, lstatOf(d.file("real/target")).st_uid);
}

}  // namespace
