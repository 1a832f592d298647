#include "platform/fs/file_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/errors.h"
#include "platform/fault_seam.h"
#include "platform/fs/files.h"
#include "support/test_support.h"

using namespace platform;
using vorn::test::readFile;
using vorn::test::TempDir;
using vorn::test::writeFile;

TEST(PlatformFileCopy, ReplacesTargetAndKeepsPermissionBits) {
  TempDir d;
  writeFile(d.file("src"), std::string(3 << 20, 'q') + "tail");  // several buffer fills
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
  ASSERT_TRUE(listDirectory(d.path(), entries).ok());
  EXPECT_EQ(3u, entries.size());  // no temporary file left
}

TEST(PlatformFileCopy, FailuresLeaveTheTargetAlone) {
  TempDir d;
  writeFile(d.file("src"), "new");
  writeFile(d.file("dst"), "old");
  ASSERT_TRUE(makeDirectory(d.file("folder")).ok());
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
    EXPECT_EQ(c.error, getLastError());
  }
  EXPECT_EQ("old", readFile(d.file("dst")));
  std::vector<DirEntry> entries;
  ASSERT_TRUE(listDirectory(d.path(), entries).ok());
  EXPECT_EQ(3u, entries.size());
}

namespace {

// In-kernel copies that go wrong in the ways file systems do.
int g_rangeErrno = 0;       // the call fails with this after g_rangeBytes
ssize_t g_rangeBytes = 0;   // bytes really copied before that (or before a false end)
ssize_t g_rangeMoved = 0;

ssize_t partialRange(int from, int to, size_t n) {
  if (g_rangeMoved >= g_rangeBytes) {
    if (g_rangeErrno == 0) return 0;  // an end reported too soon
    errno = g_rangeErrno;
    return -1;
  }
  const ssize_t moved = realSystemCalls().copyRange(from, to, std::min<size_t>(n, g_rangeBytes - g_rangeMoved));
  if (moved > 0) g_rangeMoved += moved;
  return moved;
}

}  // namespace

// Where the kernel cannot copy (other file systems, no support) or stops
// early, the rest goes through the buffer from where it stopped; a real
// failure of the kernel copy fails the copy and leaves the target alone.
TEST(PlatformFileCopy, KernelCopyFallsBackOrFails) {
  TempDir d;
  const std::string content = std::string(2 << 20, 'k') + "end";
  writeFile(d.file("src"), content);
  struct Case {
    int err;
    ssize_t before;
    uint32_t result;
  } cases[] = {
      {EXDEV, 0, 0},       {EXDEV, 1 << 20, 0},   {ENOSYS, 0, 0},        {EOPNOTSUPP, 4096, 0},
      {EINVAL, 0, 0},      {0, 0, 0},             {0, 1 << 20, 0},       {EIO, 1 << 20, kErrorGenFailure},
      {ENOSPC, 0, kErrorDiskFull},
  };
  platform::SystemCalls table = realSystemCalls();
  table.copyRange = partialRange;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.err) + " after " + std::to_string(c.before));
    writeFile(d.file("dst"), "old");
    g_rangeErrno = c.err;
    g_rangeBytes = c.before;
    g_rangeMoved = 0;
    {
      SystemCallsOverride kernel(table);
      EXPECT_EQ(c.result, copyFileAtomic(d.file("src"), d.file("dst")));
    }
    EXPECT_TRUE(readFile(d.file("dst")) == (c.result == 0 ? content : "old"));
    std::vector<DirEntry> entries;
    ASSERT_TRUE(listDirectory(d.path(), entries).ok());
    EXPECT_EQ(2u, entries.size());  // no temporary file left
  }
  // A full disk under the real kernel copy is a failure too.
  writeFile(d.file("dst"), "old");
  {
    FailNthCall full(SystemCall::kWrite, 1, ENOSPC);
    EXPECT_EQ(kErrorDiskFull, copyFileAtomic(d.file("src"), d.file("dst")));
    EXPECT_TRUE(full.fired());
  }
  EXPECT_EQ("old", readFile(d.file("dst")));
}

namespace {

ssize_t fullDiskAtOffset(int, const void*, size_t, off_t) {
  errno = ENOSPC;
  return -1;
}

}  // namespace

// A patch lands on a copy that replaces the file whole; whatever refuses or
// fails it leaves the file as it was and no temporary file beside it.
TEST(PlatformFileCopy, PatchesWriteTheirBytesOverACopy) {
  TempDir d;
  ASSERT_TRUE(makeDirectory(d.file("folder")).ok());
  platform::SystemCalls noRoom = realSystemCalls();
  noRoom.pwrite = fullDiskAtOffset;
  struct Case {
    const char* name;
    const char* before;  // null: no file
    uint64_t offset;
    std::string bytes;
    uint32_t result;
    const char* after;  // null: still no file
    const platform::SystemCalls* calls;
  } cases[] = {
      {"inside", "0123456789", 2, "abc", 0, "01abc56789", nullptr},
      {"over the end", "0123456789", 8, "WXYZ", 0, "01234567WXYZ", nullptr},
      {"at the end", "0123", 4, "!", 0, "0123!", nullptr},
      {"no file yet", nullptr, 0, "new", 0, "new", nullptr},
      {"beyond the end", "0123", 5, "x", kErrorInvalidParameter, "0123", nullptr},
      {"beyond an absent file", nullptr, 1, "x", kErrorInvalidParameter, nullptr, nullptr},
      {"nothing to write", "0123", 0, "", kErrorInvalidParameter, "0123", nullptr},
      {"disk full", "0123", 1, "x", kErrorDiskFull, "0123", &noRoom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)removeFile(d.file("f"));
    if (c.before) writeFile(d.file("f"), c.before);
    {
      std::optional<SystemCallsOverride> failing;
      if (c.calls) failing.emplace(*c.calls);
      EXPECT_EQ(c.result, patchFileAtomic(d.file("f"), c.offset, c.bytes, 0640));
    }
    EXPECT_EQ(c.after != nullptr, pathExists(d.file("f")));
    if (c.after) {
      EXPECT_EQ(c.after, readFile(d.file("f")));
    }
    if (c.result == 0) {
      EXPECT_EQ(0640u, statPath(d.file("f")).mode & 0777);
    }
    std::vector<DirEntry> entries;
    ASSERT_TRUE(listDirectory(d.path(), entries).ok());
    EXPECT_EQ(c.after ? 2u : 1u, entries.size()) << "no temporary file left";
  }
  EXPECT_EQ(kErrorAccessDenied, patchFileAtomic(d.file("folder"), 0, "x", 0644));
  {
    FailNthCall flush(SystemCall::kFsync, 1, EIO);
    EXPECT_NE(0u, patchFileAtomic(d.file("f"), 0, "x", 0644));
    EXPECT_TRUE(flush.fired());
  }
  EXPECT_EQ("0123", readFile(d.file("f")));
}
