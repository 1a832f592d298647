// Failures injected under the platform layer: what a failing system call
// leaves behind, and the guards that only a failing call can reach.
#include "platform/fault_seam.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/fs/files.h"
#include "platform/process/spawn.h"
#include "support/test_support.h"

using namespace platform;
using vorn::test::readFile;
using vorn::test::TempDir;
using vorn::test::writeFile;

namespace {

std::vector<std::string> names(const std::string& folder) {
  std::vector<DirEntry> entries;
  EXPECT_EQ(0u, listDirectory(folder, entries));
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
    EXPECT_NE(0u, writeFileAtomic(path, "key=new\n"));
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
  EXPECT_NE(0u, writeFileAtomic(path, "key=new\n"));
  EXPECT_TRUE(fault.fired());
}

// A failure armed for a file name takes only calls on that file (and the
// files whose names begin with it).
TEST(FaultSeam, FailureForAFileTakesOnlyThatFile) {
  TempDir d;
  FailNthCall fault(SystemCall::kRename, 1, EIO, "fs.db");
  writeFile(d.file("other.tmp"), "x");
  EXPECT_EQ(0u, renamePath(d.file("other.tmp"), d.file("other")));
  writeFile(d.file("fs.db.tmp-1"), "x");
  EXPECT_NE(0u, renamePath(d.file("fs.db.tmp-1"), d.file("fs.db")));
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
      EXPECT_EQ(c.expected, writeFileAtomic(path, "new bytes"));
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
