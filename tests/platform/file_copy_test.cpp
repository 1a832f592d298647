/*
 * Tests an atomic file copy against real files in a temporary folder. One test copies over an
 * existing file and compares bytes, mode and size; the other runs copies that must fail and checks
 * the code, the last error and the old target. Both end by counting folder entries, so a leftover
 * temporary file shows up as a fourth.
 */
#include "platform/file_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/errors.h"
#include "platform/files.h"
#include "support/test_support.h"

using namespace platform;
using vorn::test::readFile;
using vorn::test::TempDir;
using vorn::test::writeFile;

TEST(PlatformFileCopy, ReplacesTargetAndKeepsPermissionBits) {
  TempDir d;
  writeFile(d.file("src"), std::string(3 << 20, 'q') + "tail");  // several buffer fills
  // Set explicitly so that the expected 0640 does not depend on the umask.
  chmod(d.file("src").c_str(), 0640);
  writeFile(d.file("dst"), "old");
  for (bool durable : {true, false}) {
    ASSERT_EQ(0u, copyFileAtomic(d.file("src"), d.file("dst"), durable));
    EXPECT_EQ(readFile(d.file("src")), readFile(d.file("dst")));
    EXPECT_EQ(0640u, statPath(d.file("dst")).mode & 0777);
  }
  writeFile(d.file("empty"), "");
  ASSERT_EQ(0u, copyFileAtomic(d.file("empty"), d.file("dst")));
  EXPECT_EQ(0u, statPath(d.file("dst")).size);
  std::vector<DirEntry> entries;
  ASSERT_EQ(0u, listDirectory(d.path(), entries));
  // The three are src, dst and empty.
  EXPECT_EQ(3u, entries.size());  // no temporary file left
}

TEST(PlatformFileCopy, FailuresLeaveTheTargetAlone) {
  TempDir d;
  writeFile(d.file("src"), "new");
  writeFile(d.file("dst"), "old");
  makeDirectory(d.file("folder"));
  struct Case {
    std::string from, to;
    uint32_t error;
  } cases[] = {
      {d.file("missing"), d.file("dst"), kErrorFileNotFound},
      {d.file("src"), d.file("no/such/dst"), kErrorPathNotFound},
      {d.file("folder"), d.file("dst"), kErrorAccessDenied},
      {d.file("src"), d.file("folder"), kErrorAccessDenied},  // rename over a folder
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error, copyFileAtomic(c.from, c.to)) << c.from << " -> " << c.to;
    // The returned code must also be the last error.
    EXPECT_EQ(c.error, getLastError());
  }
  // Three of the four cases name dst as source or target partner, yet its first content must
  // survive them all.
  EXPECT_EQ("old", readFile(d.file("dst")));
  std::vector<DirEntry> entries;
  ASSERT_EQ(0u, listDirectory(d.path(), entries));
  EXPECT_EQ(3u, entries.size());
}
