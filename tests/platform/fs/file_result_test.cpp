// The results of the file calls that name the path they concern: a failure
// injected under each step carries the Windows number, the errno behind it
// and the path the caller gave; a success carries nothing.
#include "platform/fs/file_result.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/fault_seam.h"
#include "platform/fs/files.h"
#include "support/test_support.h"

using namespace platform;
using vorn::test::readFile;
using vorn::test::TempDir;
using vorn::test::writeFile;

namespace {

FileResult writeKept(const TempDir& d) { return writeFileAtomic(d.file("kept"), "new bytes"); }
FileResult removeKept(const TempDir& d) { return removeFileIfPresent(d.file("kept")); }
FileResult moveKept(const TempDir& d) { return renamePath(d.file("kept"), d.file("moved")); }

bool keepEvery(std::string_view) { return true; }
FileResult listFolder(const TempDir& d) {
  std::vector<DirEntry> entries;
  return listDirectory(d.file("folder"), entries);
}
FileResult listFolderWithSizes(const TempDir& d) {
  FolderSizes sizes;
  return listFolderSizes(d.file("folder"), keepEvery, sizes);
}
FileResult readKept(const TempDir& d) {
  std::string bytes;
  return readWholeFile(d.file("kept"), bytes);
}

// A folder holding one file, and a file beside it.
void makeFolderAndFile(const TempDir& d) {
  ASSERT_EQ(0, ::mkdir(d.file("folder").c_str(), 0755));
  writeFile(d.file("folder/entry"), "entry bytes");
  writeFile(d.file("kept"), "kept bytes");
}

// A success carries no number, no errno and no path.
void expectNothingCarried(const FileResult& r, const char* what) {
  EXPECT_TRUE(r.ok()) << what;
  EXPECT_EQ(0u, r.code) << what;
  EXPECT_EQ(0, r.sysError) << what;
  EXPECT_EQ("", r.path) << what;
}

}  // namespace

// Whichever step fails, the result names the file the caller asked about
// (not the temporary beside it, nor its folder) and keeps the errno that the
// number was mapped from; the thread's last error is the same number.
TEST(FileResult, FailureCarriesCodeErrnoAndPath) {
  struct Case {
    const char* what;
    SystemCall call;
    uint64_t nth;
    int err;
    uint32_t code;
    FileResult (*run)(const TempDir& d);
  };
  const Case cases[] = {
      {"atomic write's temporary file", SystemCall::kOpen, 1, EROFS, kErrorAccessDenied, writeKept},
      {"atomic write's bytes", SystemCall::kWrite, 1, ENOSPC, kErrorDiskFull, writeKept},
      {"atomic write's flush", SystemCall::kFsync, 1, EIO, kErrorGenFailure, writeKept},
      {"atomic write's rename", SystemCall::kRename, 1, EACCES, kErrorAccessDenied, writeKept},
      {"atomic write's folder open", SystemCall::kOpen, 2, EMFILE, kErrorGenFailure, writeKept},
      {"atomic write's folder flush", SystemCall::kFsync, 2, EIO, kErrorGenFailure, writeKept},
      {"removal of a file that is there", SystemCall::kUnlink, 1, EBUSY, kErrorSharingViolation, removeKept},
      {"rename", SystemCall::kRename, 1, EXDEV, kErrorGenFailure, moveKept},
  };
  for (const Case& c : cases) {
    TempDir d;
    writeFile(d.file("kept"), "kept bytes");
    setLastError(0);
    FailNthCall fault(c.call, c.nth, c.err);
    const FileResult r = c.run(d);
    EXPECT_TRUE(fault.fired()) << c.what;
    EXPECT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(c.code, r.code) << c.what;
    EXPECT_EQ(c.err, r.sysError) << c.what;
    EXPECT_EQ(d.file("kept"), r.path) << c.what;
    EXPECT_EQ(c.code, getLastError()) << c.what;
  }
}

// A listing names the folder and a whole-file read the file, whether the
// open, an entry's stat or a read failed.
TEST(FileResult, ListingsAndWholeReadsFailWithCodeErrnoAndPath) {
  struct Case {
    const char* what;
    SystemCall call;
    int err;
    uint32_t code;
    const char* named;
    FileResult (*run)(const TempDir& d);
  };
  const Case cases[] = {
      {"listing's folder open", SystemCall::kOpen, EACCES, kErrorAccessDenied, "folder", listFolder},
      {"listing's entry stat", SystemCall::kFstatat, EIO, kErrorGenFailure, "folder", listFolder},
      {"sized listing's folder open", SystemCall::kOpen, EMFILE, kErrorGenFailure, "folder", listFolderWithSizes},
      {"sized listing's entry stat", SystemCall::kFstatat, EACCES, kErrorAccessDenied, "folder", listFolderWithSizes},
      {"whole read's open", SystemCall::kOpen, ENOENT, kErrorFileNotFound, "kept", readKept},
      {"whole read's read", SystemCall::kRead, EIO, kErrorGenFailure, "kept", readKept},
  };
  for (const Case& c : cases) {
    TempDir d;
    makeFolderAndFile(d);
    setLastError(0);
    FailNthCall fault(c.call, 1, c.err);
    const FileResult r = c.run(d);
    EXPECT_TRUE(fault.fired()) << c.what;
    EXPECT_EQ(c.code, r.code) << c.what;
    EXPECT_EQ(c.err, r.sysError) << c.what;
    EXPECT_EQ(d.file(c.named), r.path) << c.what;
    EXPECT_EQ(c.code, getLastError()) << c.what;
  }
}

// What a whole-file read refuses by itself carries its own number and the
// file, with no errno behind it: something other than a regular file, and a
// file past the cap, apart by their codes.
TEST(FileResult, WholeReadRefusalsCarryTheirOwnCodeAndPath) {
  const struct {
    const char* what;
    const char* named;
    uint64_t cap;
    uint32_t code;
  } cases[] = {
      {"a folder", "folder", kWholeFileCap, kErrorAccessDenied},
      {"a file past the cap", "kept", 4, kErrorFileTooLarge},
  };
  for (const auto& c : cases) {
    TempDir d;
    makeFolderAndFile(d);
    setLastError(0);
    std::string bytes = "stale";
    const FileResult r = readWholeFile(d.file(c.named), bytes, c.cap);
    EXPECT_EQ(c.code, r.code) << c.what;
    EXPECT_EQ(0, r.sysError) << c.what;
    EXPECT_EQ(d.file(c.named), r.path) << c.what;
    EXPECT_EQ(c.code, getLastError()) << c.what;
    EXPECT_EQ("", bytes) << c.what;
  }
}

// A file removal that fails names the file asked for, whether the system
// refused the unlink or found nothing to unlink: unlike removeFileIfPresent,
// a file already gone is a failure here, and so is a folder.
TEST(FileResult, FileRemovalFailureCarriesCodeErrnoAndPath) {
  struct Case {
    const char* what;
    const char* name;  // in a folder that holds the file "kept" and the folder "sub"
    bool injected;     // the unlink made to fail with err; else the real call fails
    int err;
    uint32_t code;
  };
  const Case cases[] = {
      {"a busy file", "kept", true, EBUSY, kErrorSharingViolation},
      {"a refused file", "kept", true, EACCES, kErrorAccessDenied},
      {"a file already gone", "missing", false, ENOENT, kErrorFileNotFound},
      {"a name under a file", "kept/inside", false, ENOTDIR, kErrorPathNotFound},
      {"a folder", "sub", false, EISDIR, kErrorGenFailure},
  };
  for (const Case& c : cases) {
    TempDir d;
    writeFile(d.file("kept"), "kept bytes");
    ASSERT_EQ(0, ::mkdir(d.file("sub").c_str(), 0755)) << c.what;
    setLastError(0);
    std::optional<FailNthCall> fault;
    if (c.injected) fault.emplace(SystemCall::kUnlink, 1, c.err);
    const FileResult r = removeFile(d.file(c.name));
    EXPECT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(c.code, r.code) << c.what;
    EXPECT_EQ(c.err, r.sysError) << c.what;
    EXPECT_EQ(d.file(c.name), r.path) << c.what;
    EXPECT_EQ(c.code, getLastError()) << c.what;
    EXPECT_EQ("kept bytes", readFile(d.file("kept"))) << c.what;
  }
}

// A folder that cannot be made or removed is named in the result; a name
// already taken and a missing parent keep numbers of their own (183 and 3,
// not the 80 and 2 a file gets) with the errno behind them, so that callers
// can tell them from other failures. Real failures where files can produce
// them, the fault seam for the rest.
TEST(FileResult, FolderFailureCarriesCodeErrnoAndPath) {
  struct Case {
    const char* what;
    bool injected;  // err injected into call; else the real failure of the files below
    SystemCall call;
    int err;
    uint32_t code;
    const char* named;
    FileResult (*run)(const TempDir& d);
  };
  const Case cases[] = {
      {"folder made where refused", true, SystemCall::kMkdir, EACCES, kErrorAccessDenied, "folder/new",
       [](const TempDir& d) { return makeDirectory(d.file("folder/new")); }},
      {"folder made over one already there", false, SystemCall::kMkdir, EEXIST, kErrorAlreadyExists, "folder",
       [](const TempDir& d) { return makeDirectory(d.file("folder")); }},
      {"folder made over a file", false, SystemCall::kMkdir, EEXIST, kErrorAlreadyExists, "folder/kept",
       [](const TempDir& d) { return makeDirectory(d.file("folder/kept"), 0700); }},
      {"folder made in a missing parent", false, SystemCall::kMkdir, ENOENT, kErrorPathNotFound, "missing/new",
       [](const TempDir& d) { return makeDirectory(d.file("missing/new")); }},
      {"folder removed while it holds a file", false, SystemCall::kRmdir, ENOTEMPTY, kErrorDirNotEmpty, "folder",
       [](const TempDir& d) { return removeDirectory(d.file("folder")); }},
      {"folder removed while busy", true, SystemCall::kRmdir, EBUSY, kErrorSharingViolation, "folder",
       [](const TempDir& d) { return removeDirectory(d.file("folder")); }},
  };
  for (const Case& c : cases) {
    TempDir d;
    ASSERT_TRUE(makeDirectory(d.file("folder")).ok());
    writeFile(d.file("folder/kept"), "kept bytes");
    setLastError(0);
    std::optional<FailNthCall> fault;
    if (c.injected) fault.emplace(c.call, 1, c.err);
    const FileResult r = c.run(d);
    EXPECT_TRUE(!fault || fault->fired()) << c.what;
    EXPECT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(c.code, r.code) << c.what;
    EXPECT_EQ(c.err, r.sysError) << c.what;
    EXPECT_EQ(d.file(c.named), r.path) << c.what;
    EXPECT_EQ(c.code, getLastError()) << c.what;
  }
}

// The words an error line ends with: the path in brackets, then the number.
TEST(FileResult, DescribeNamesThePathThenTheNumber) {
  TempDir d;
  writeFile(d.file("kept"), "kept bytes");
  FailNthCall fault(SystemCall::kUnlink, 1, EBUSY);
  EXPECT_EQ("[" + d.file("kept") + "] (error 32)", removeKept(d).describe());
}

// A success carries no number, no errno and no path, so that it builds no
// string; a removal that finds nothing to remove, whether the file or a
// folder on its way is missing, is a success.
TEST(FileResult, SuccessCarriesNothing) {
  const struct {
    const char* what;
    FileResult (*run)(const TempDir& d);
  } cases[] = {
      {"atomic write", writeKept},
      {"rename", moveKept},
      {"removal", removeKept},
      {"removal of a file already gone", [](const TempDir& d) { return removeFileIfPresent(d.file("missing")); }},
      {"removal under a name that is no folder",
       [](const TempDir& d) { return removeFileIfPresent(d.file("kept/inside")); }},
  };
  for (const auto& c : cases) {
    TempDir d;
    writeFile(d.file("kept"), "kept bytes");
    const FileResult r = c.run(d);
    expectNothingCarried(r, c.what);
  }
}

// A listing or a whole-file read that succeeds carries nothing either.
TEST(FileResult, ListingsAndWholeReadsSucceedWithNothing) {
  const struct {
    const char* what;
    FileResult (*run)(const TempDir& d);
  } cases[] = {
      {"listing", listFolder},
      {"sized listing", listFolderWithSizes},
      {"whole read", readKept},
  };
  for (const auto& c : cases) {
    TempDir d;
    makeFolderAndFile(d);
    const FileResult r = c.run(d);
    expectNothingCarried(r, c.what);
  }
}

// A file removal that succeeds carries nothing and leaves nothing of that
// name: a link goes itself, even one whose target is gone, and its target
// stays.
TEST(FileResult, FileRemovalSuccessCarriesNothing) {
  const struct {
    const char* what;
    const char* name;
  } cases[] = {
      {"a file", "kept"},
      {"a link to a file", "link"},
      {"a link whose target is gone", "dangling"},
  };
  for (const auto& c : cases) {
    TempDir d;
    writeFile(d.file("kept"), "kept bytes");
    ASSERT_EQ(0, ::symlink(d.file("kept").c_str(), d.file("link").c_str())) << c.what;
    ASSERT_EQ(0, ::symlink(d.file("missing").c_str(), d.file("dangling").c_str())) << c.what;
    const FileResult r = removeFile(d.file(c.name));
    expectNothingCarried(r, c.what);
    EXPECT_FALSE(statPath(d.file(c.name)).exists) << c.what;
    if (c.name != std::string("kept")) {
      EXPECT_EQ("kept bytes", readFile(d.file("kept"))) << c.what;
    }
  }
}

// A folder made, with the default mode or another, or removed once empty:
// the result carries nothing.
TEST(FileResult, FolderSuccessCarriesNothing) {
  const struct {
    const char* what;
    FileResult (*run)(const TempDir& d);
  } cases[] = {
      {"folder made", [](const TempDir& d) { return makeDirectory(d.file("new")); }},
      {"folder made private", [](const TempDir& d) { return makeDirectory(d.file("new"), 0700); }},
      {"empty folder removed", [](const TempDir& d) { return removeDirectory(d.file("empty")); }},
  };
  for (const auto& c : cases) {
    TempDir d;
    ASSERT_TRUE(makeDirectory(d.file("empty")).ok());
    const FileResult r = c.run(d);
    expectNothingCarried(r, c.what);
  }
}
