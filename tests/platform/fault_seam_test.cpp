// Failures injected under the platform layer: what a failing system call
// leaves behind, and the guards that only a failing call can reach.
#include "platform/fault_seam.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/fs/file_append.h"
#include "platform/fs/file_copy.h"
#include "platform/fs/file_restore.h"
#include "platform/fs/file_sync.h"
#include "platform/fs/files.h"
#include "platform/fs/folder_nofollow.h"
#include "platform/process/spawn.h"
#include "support/test_support.h"

using namespace platform;
using vorn::test::readFile;
using vorn::test::TempDir;
using vorn::test::writeFile;

namespace {

std::vector<std::string> names(const std::string& folder) {
  std::vector<DirEntry> entries;
  EXPECT_TRUE(listDirectory(folder, entries).ok());
  std::vector<std::string> out;
  for (const DirEntry& e : entries) out.push_back(e.name);
  return out;
}

// Runs a small shell and returns what it printed.
std::string childSays(const std::string& script) {
  ChildProcess child;
  SpawnRequest request;
  request.argv = {"/bin/sh", "-c", script};
  EXPECT_EQ(0u, spawnChild(request, child));
  std::string out, chunk;
  while (readChildOutput(child, chunk, deadlineAfter(vorn::test::kPatienceSeconds)) == ReadStatus::Data) out += chunk;
  ExitStatus status;
  EXPECT_TRUE(waitChild(child, deadlineAfter(vorn::test::kPatienceSeconds), status));
  return out;
}

}  // namespace

// A state file whose new bytes cannot be flushed is not replaced: the write
// fails, the old file keeps every byte, and no temporary is left beside it.
TEST(FaultSeam, AtomicWriteWhoseFlushFailsKeepsTheOldFile) {
  TempDir d;
  const std::string path = d.file("vorn.reg");
  const std::string old = "key=value\nother=1\n";
  writeFile(path, old);
  {
    FailNthCall fault(SystemCall::kFsync, 1, EIO);
    EXPECT_FALSE(writeFileAtomic(path, "key=new\n").ok());
    EXPECT_TRUE(fault.fired());
  }
  EXPECT_EQ(old, readFile(path));
  EXPECT_EQ(std::vector<std::string>{"vorn.reg"}, names(d.path()));
}

// The folder is flushed after the rename: a flush that fails is reported,
// as the new name may not survive a crash.
TEST(FaultSeam, AtomicWriteWhoseFolderFlushFailsFails) {
  TempDir d;
  const std::string path = d.file("vorn.reg");
  writeFile(path, "key=value\n");
  FailNthCall fault(SystemCall::kFsync, 2, EIO);
  EXPECT_FALSE(writeFileAtomic(path, "key=new\n").ok());
  EXPECT_TRUE(fault.fired());
}

// A failure armed for a file name takes only calls on that file (and the
// files whose names begin with it).
TEST(FaultSeam, FailureForAFileTakesOnlyThatFile) {
  TempDir d;
  FailNthCall fault(SystemCall::kRename, 1, EIO, "fs.db");
  writeFile(d.file("other.tmp"), "x");
  EXPECT_TRUE(renamePath(d.file("other.tmp"), d.file("other")).ok());
  writeFile(d.file("fs.db.tmp-1"), "x");
  EXPECT_FALSE(renamePath(d.file("fs.db.tmp-1"), d.file("fs.db")).ok());
  EXPECT_EQ(1u, fault.calls());
}

// A rename that fails leaves the old file too; a full disk keeps its number.
TEST(FaultSeam, AtomicWriteFailuresLeaveTheOldFile) {
  struct Case {
    SystemCall call;
    int err;
    uint32_t expected;
  };
  for (const Case& c : {Case{SystemCall::kWrite, ENOSPC, kErrorDiskFull}, Case{SystemCall::kRename, EACCES, 5u},
                        Case{SystemCall::kOpen, EROFS, 5u}}) {
    TempDir d;
    const std::string path = d.file("vorn.ini");
    writeFile(path, "old");
    {
      FailNthCall fault(c.call, 1, c.err);
      EXPECT_EQ(c.expected, writeFileAtomic(path, "new bytes").code);
    }
    EXPECT_EQ("old", readFile(path));
    EXPECT_EQ(std::vector<std::string>{"vorn.ini"}, names(d.path()));
  }
}

// The table is the real one again once the scope has ended.
TEST(FaultSeam, RealCallsComeBackAtScopeEnd) {
  TempDir d;
  {
    FailNthCall fault(SystemCall::kOpen, 1, EACCES);
    EXPECT_EQ(kErrorAccessDenied, createExclusive(d.file("a")));
    EXPECT_EQ(0u, createExclusive(d.file("b")));  // only the first call fails
    EXPECT_EQ(2u, fault.calls());
  }
  EXPECT_EQ(&realSystemCalls(), &sys());
  EXPECT_EQ(0u, createExclusive(d.file("a")));
}

// A child started by the engine sees none of the engine's descriptors, even
// one opened without close-on-exec (a library's, say).
TEST(FaultSeam, ChildrenInheritNoDescriptors) {
  TempDir d;
  writeFile(d.file("catalogue"), "rows");
  const int plain = ::open(d.file("catalogue").c_str(), O_RDONLY);
  ASSERT_GE(plain, 0);
  const int high = ::fcntl(plain, F_DUPFD, 200);  // no close-on-exec on either
  ASSERT_GE(high, 200);
  const std::string probe = "for fd in " + std::to_string(plain) + " " + std::to_string(high) +
                            "; do [ -e /proc/self/fd/$fd ] && echo inherited $fd; done; echo checked";
  EXPECT_EQ("checked\n", childSays(probe));
  ::close(high);
  ::close(plain);
}

// A child that cannot be started gives its Windows number.
TEST(FaultSeam, ChildThatCannotStartGivesItsNumber) {
  FailNthCall fault(SystemCall::kSpawn, 1, ENOMEM);
  ChildProcess child;
  SpawnRequest request;
  request.argv = {"/bin/true"};
  EXPECT_EQ(kErrorNotEnoughMemory, spawnChild(request, child));
  EXPECT_FALSE(child.started());
}

namespace {

uint32_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, ::lstat(path.c_str(), &st));
  return st.st_mode & 07777;
}

}  // namespace

// Each of the other calls made to fail once: the platform function reports
// the failure with its Windows number (also the thread's last error) and
// leaves the folder as it was before the call, nothing half made or half
// removed beside it.
TEST(FaultSeam, FailedFileCallsLeaveNoHalfState) {
  struct Case {
    const char* what;
    SystemCall call;
    int err;
    uint32_t (*run)(const TempDir& d);
    void (*check)(const TempDir& d);
  };
  const Case cases[] = {
      {"make a folder", SystemCall::kMkdir, EACCES, [](const TempDir& d) { return makeDirectory(d.file("new")).code; },
       [](const TempDir& d) { EXPECT_EQ(std::vector<std::string>{"kept"}, names(d.path())); }},
      {"make a folder path", SystemCall::kMkdir, EROFS,
       [](const TempDir& d) { return createFolderPathNoFollow(d.file("new")); },
       [](const TempDir& d) { EXPECT_EQ(std::vector<std::string>{"kept"}, names(d.path())); }},
      {"remove a file", SystemCall::kUnlink, EIO, [](const TempDir& d) { return removeFile(d.file("kept")).code; },
       [](const TempDir& d) { EXPECT_EQ("kept bytes", readFile(d.file("kept"))); }},
      {"remove a file entry of an open folder", SystemCall::kUnlink, EIO,
       [](const TempDir& d) {
         uint32_t error = 0;
         const OpenFolder folder = openFolderPath(d.path(), false, 0, LinksOnTheWay::kNone, error);
         return removeEntryIn(folder, "kept");
       },
       [](const TempDir& d) { EXPECT_EQ("kept bytes", readFile(d.file("kept"))); }},
      {"remove a folder", SystemCall::kRmdir, EBUSY,
       [](const TempDir& d) {
         EXPECT_TRUE(makeDirectory(d.file("sub")).ok());
         return removeDirectory(d.file("sub")).code;
       },
       [](const TempDir& d) { EXPECT_TRUE(statPath(d.file("sub")).isDir); }},
      {"remove an entry of an open folder", SystemCall::kRmdir, EBUSY,
       [](const TempDir& d) {
         EXPECT_TRUE(makeDirectory(d.file("sub")).ok());
         uint32_t error = 0;
         const OpenFolder folder = openFolderPath(d.path(), false, 0, LinksOnTheWay::kNone, error);
         return removeEntryIn(folder, "sub");
       },
       [](const TempDir& d) { EXPECT_TRUE(statPath(d.file("sub")).isDir); }},
      {"list a folder", SystemCall::kFstatat, EIO,
       [](const TempDir& d) {
         std::vector<DirEntry> entries;
         const uint32_t rc = listDirectory(d.path(), entries).code;
         EXPECT_TRUE(entries.empty()) << "a failed listing is never a short one";
         return rc;
       },
       [](const TempDir& d) { EXPECT_EQ(std::vector<std::string>{"kept"}, names(d.path())); }},
      {"clear read-only", SystemCall::kFchmod, EPERM,
       [](const TempDir& d) {
         EXPECT_EQ(0, ::chmod(d.file("kept").c_str(), 0444));
         return makeWritable(d.file("kept"));
       },
       [](const TempDir& d) { EXPECT_EQ(0444u, modeOf(d.file("kept"))); }},
      {"deferred write's mode", SystemCall::kFchmod, EPERM,
       [](const TempDir& d) { return writeFileDeferred(d.file("new"), "new bytes", 0644); },
       [](const TempDir& d) { EXPECT_EQ(std::vector<std::string>{"kept"}, names(d.path())); }},
      {"copy's close", SystemCall::kClose, EIO,
       [](const TempDir& d) {
         writeFile(d.file("source"), "source bytes");
         return copyFileAtomic(d.file("source"), d.file("kept"));
       },
       [](const TempDir& d) {
         EXPECT_EQ("kept bytes", readFile(d.file("kept")));
         std::vector<std::string> left = names(d.path());
         std::sort(left.begin(), left.end());
         EXPECT_EQ((std::vector<std::string>{"kept", "source"}), left);
       }},
      {"deferred write's close", SystemCall::kClose, EIO,
       [](const TempDir& d) { return writeFileDeferred(d.file("new"), "new bytes", 0600); },
       [](const TempDir& d) { EXPECT_EQ(std::vector<std::string>{"kept"}, names(d.path())); }},
      {"length after a hole", SystemCall::kTruncate, EIO,
       [](const TempDir& d) {
         PendingFile file;
         EXPECT_EQ(0u, file.open(d.file("new")));
         EXPECT_TRUE(file.write("head", 4));
         EXPECT_TRUE(file.skip(4096));
         bool replaced = false;
         return file.commit(replaced);
       },
       [](const TempDir& d) { EXPECT_EQ(std::vector<std::string>{"kept"}, names(d.path())); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    writeFile(d.file("kept"), "kept bytes");
    {
      FailNthCall fault(c.call, 1, c.err);
      EXPECT_EQ(winErrorFromErrno(c.err), c.run(d));
      EXPECT_EQ(winErrorFromErrno(c.err), getLastError());
      EXPECT_TRUE(fault.fired());
    }
    c.check(d);
    // The flush a deferred write owes is paid while its folder is there.
    EXPECT_EQ(0u, flushDeferredWrites());
  }
}

// One write loop under every file write: a short write is continued, and a
// write that takes nothing is a full disk, not a loop without end.
TEST(FaultSeam, WritesGoOnAfterShortOnesAndStopAtNone) {
  static SystemCalls table = realSystemCalls();
  static bool takeNothing = false;
  table.write = [](int fd, const void* buffer, size_t n) -> ssize_t {
    return takeNothing ? 0 : realSystemCalls().write(fd, buffer, n < 3 ? n : 3);
  };
  TempDir d;
  const std::string bytes = "a state file of some length\n";
  for (const bool none : {false, true}) {
    SCOPED_TRACE(none);
    takeNothing = none;
    {
      SystemCallsOverride kernel(table);
      EXPECT_EQ(none ? kErrorDiskFull : 0u, writeFileAtomic(d.file("state"), bytes).code);
      EXPECT_EQ(none ? kErrorDiskFull : 0u, appendToFile(d.file("log"), bytes));
    }
    EXPECT_EQ(bytes, readFile(d.file("state")));
    EXPECT_EQ(bytes, readFile(d.file("log")));
  }
}
