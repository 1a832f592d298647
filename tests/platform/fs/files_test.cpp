#include "platform/fs/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "platform/errors.h"
#include "platform/fault_seam.h"
#include "platform/fs/file_append.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/file_names.h"
#include "platform/fs/file_sync.h"
#include "platform/process/named_mutex.h"
#include "platform/process/program.h"
#include "platform/standins/registry.h"
#include "support/test_support.h"

using namespace platform;
using vorn::test::TempDir;

TEST(PlatformFiles, RemoveTreeNeverFollowsLinks) {
  TempDir outside, tree;
  vorn::test::writeFile(outside.file("keep.txt"), "precious");
  ASSERT_TRUE(makeDirectory(tree.file("t")).ok());
  ASSERT_TRUE(makeDirectory(tree.file("t/sub")).ok());
  vorn::test::writeFile(tree.file("t/sub/a"), "x");
  ASSERT_EQ(0, symlink(outside.path().c_str(), tree.file("t/sub/link").c_str()));
  ASSERT_EQ(0, symlink(outside.file("keep.txt").c_str(), tree.file("t/filelink").c_str()));
  chmod(tree.file("t/sub/a").c_str(), 0444);
  EXPECT_EQ(0u, removeTree(tree.file("t")));
  EXPECT_FALSE(pathExists(tree.file("t")));
  EXPECT_EQ("precious", vorn::test::readFile(outside.file("keep.txt")));
}

// The Windows numbers that callers test, from real failing calls, and the
// last error each call leaves behind.
TEST(PlatformFiles, ErrorsMapToWindowsNumbers) {
  TempDir d;
  ASSERT_TRUE(makeDirectory(d.file("x")).ok());
  vorn::test::writeFile(d.file("f"), "x");
  std::vector<DirEntry> entries;
  const struct {
    const char* name;
    std::function<uint32_t()> call;
    uint32_t error;
  } rows[] = {
      {"file not found", [&] { return removeFile(d.file("missing")).code; }, 2},
      {"listing a missing folder", [&] { return listDirectory(d.file("missing"), entries).code; }, 2},
      {"parent missing", [&] { return makeDirectory(d.file("no/such")).code; }, 3},
      {"a file as a folder", [&] { return removeFile(d.file("f/inside")).code; }, 3},
      {"exclusive create of a taken name", [&] { return createExclusive(d.file("f")); }, 80},
      {"disk full", [] { return appendToFile("/dev/full", "x"); }, 112},
      {"folder exists", [&] { return makeDirectory(d.file("x")).code; }, 183},
  };
  for (const auto& r : rows) {
    setLastError(0);
    EXPECT_EQ(r.error, r.call()) << r.name;
    EXPECT_EQ(r.error, getLastError()) << r.name;
  }
  // What a root test process cannot provoke safely: refused access and a
  // busy file.
  const std::pair<int, uint32_t> mapped[] = {{EACCES, 5}, {EPERM, 5}, {EROFS, 5}, {EBUSY, 32}, {ETXTBSY, 32},
                                             {EDQUOT, 112}, {EEXIST, 80}};
  for (const auto& [err, expected] : mapped) EXPECT_EQ(expected, winErrorFromErrno(err)) << err;
}

TEST(PlatformFiles, AtomicWriteReplacesWholeFile) {
  TempDir d;
  ASSERT_TRUE(writeFileAtomic(d.file("f"), "old").ok());
  ASSERT_TRUE(writeFileAtomic(d.file("f"), "new content").ok());
  EXPECT_EQ("new content", vorn::test::readFile(d.file("f")));
  std::vector<DirEntry> entries;
  ASSERT_TRUE(listDirectory(d.path(), entries).ok());
  EXPECT_EQ(1u, entries.size());  // no temporary left behind
}

// A deferred write puts a whole file into place without a flush of its
// own and leaves a flush owed until one works; a failed flush keeps it owed.
TEST(PlatformFiles, DeferredWriteOwesAFlushUntilOneWorks) {
  TempDir d;
  ASSERT_EQ(0u, flushDeferredWrites());
  {
    FailNthCall noFlush(SystemCall::kFsync, 1, EIO);
    ASSERT_EQ(0u, writeFileDeferred(d.file("object"), "block bytes", 0600));
    EXPECT_FALSE(noFlush.fired());
  }
  EXPECT_EQ("block bytes", vorn::test::readFile(d.file("object")));
  std::vector<DirEntry> entries;
  ASSERT_TRUE(listDirectory(d.path(), entries).ok());
  EXPECT_EQ(1u, entries.size());  // no temporary left behind
  EXPECT_TRUE(flushOwed());
  {
    FailNthCall noOpen(SystemCall::kOpen, 1, EIO);
    EXPECT_NE(0u, flushDeferredWrites());
  }
  EXPECT_TRUE(flushOwed());
  EXPECT_EQ(0u, flushDeferredWrites());
  EXPECT_FALSE(flushOwed());
}

// The flush owed for a folder that is removed before the flush is the file
// system's: it is settled through a folder above, never owed for ever.
TEST(PlatformFiles, AFlushOwedForARemovedFolderIsSettledThroughTheFolderAbove) {
  TempDir d;
  ASSERT_EQ(0u, flushDeferredWrites());
  ASSERT_FALSE(flushOwed());
  ASSERT_TRUE(makeDirectory(d.file("gone")).ok());
  ASSERT_TRUE(makeDirectory(d.file("gone/deeper")).ok());
  ASSERT_EQ(0u, writeFileDeferred(d.file("gone/deeper/object"), "block bytes", 0600));
  ASSERT_EQ(0u, writeFileDeferred(d.file("kept"), "more bytes", 0600));
  ASSERT_EQ(0u, removeTree(d.file("gone")));
  EXPECT_TRUE(flushOwed());
  EXPECT_EQ(0u, flushDeferredWrites());
  EXPECT_FALSE(flushOwed());
}

// Whole-file reads take regular files only, and no more than the caller's
// cap: a FIFO would block every command, a link to a device never ends.
TEST(PlatformFiles, WholeFileReadsOnlyRegularFilesUpToTheCap) {
  TempDir d;
  ASSERT_EQ(0, mkfifo(d.file("fifo").c_str(), 0600));
  ASSERT_EQ(0, symlink("/dev/zero", d.file("zero").c_str()));
  ASSERT_TRUE(makeDirectory(d.file("folder")).ok());
  vorn::test::writeFile(d.file("ten"), "0123456789");
  ASSERT_EQ(0, symlink(d.file("ten").c_str(), d.file("link").c_str()));
  struct Case {
    std::string path;
    uint64_t cap;
    uint32_t expected;
    std::string bytes;
  };
  for (const Case& c : {Case{d.file("fifo"), kWholeFileCap, kErrorAccessDenied, ""},
                        Case{d.file("zero"), kWholeFileCap, kErrorAccessDenied, ""},
                        Case{d.file("folder"), kWholeFileCap, kErrorAccessDenied, ""},
                        Case{d.file("ten"), 9, kErrorFileTooLarge, ""},
                        Case{d.file("ten"), 10, 0u, "0123456789"},
                        Case{d.file("link"), 10, 0u, "0123456789"},
                        // No size to tell beforehand: the cap holds while reading.
                        Case{"/proc/self/status", 16, kErrorFileTooLarge, ""}}) {
    std::string out = "stale";
    EXPECT_EQ(c.expected, readWholeFile(c.path, out, c.cap).code) << c.path;
    if (c.expected != 0) {
      EXPECT_EQ(c.expected, getLastError()) << c.path;
    }
    EXPECT_EQ(c.bytes, out) << c.path;
  }
}

// A file opened to be backed up is a regular file reached without a final
// link, and the open never waits on a FIFO; the facts are the open file's.
TEST(PlatformFiles, BackupOpensOnlyRegularFilesAndNeverThroughALink) {
  TempDir d;
  vorn::test::writeFile(d.file("ten"), "0123456789");
  ASSERT_EQ(0, symlink(d.file("ten").c_str(), d.file("link").c_str()));
  ASSERT_EQ(0, mkfifo(d.file("fifo").c_str(), 0600));
  ASSERT_TRUE(makeDirectory(d.file("folder")).ok());
  struct Case {
    std::string path;
    uint32_t expected;
    bool isLink, isRegular;
  };
  for (const Case& c : {Case{d.file("ten"), 0u, false, true}, Case{d.file("link"), kErrorCantAccessFile, true, false},
                        Case{d.file("fifo"), kErrorCantAccessFile, false, false},
                        Case{d.file("folder"), kErrorCantAccessFile, false, false},
                        Case{"/dev/null", kErrorCantAccessFile, false, false},
                        Case{d.file("none"), kErrorFileNotFound, false, false}}) {
    FileHandle f;
    FileInfo facts;
    EXPECT_EQ(c.expected, f.openToBackUp(c.path, facts)) << c.path;
    EXPECT_EQ(c.expected == 0, f.valid()) << c.path;
    EXPECT_EQ(c.isLink, facts.isLink) << c.path;
    EXPECT_EQ(c.isRegular, facts.isRegular) << c.path;
  }
  FileHandle f;
  FileInfo facts, after;
  ASSERT_EQ(0u, f.openToBackUp(d.file("ten"), facts));
  const FileInfo named = statPath(d.file("ten"));
  EXPECT_EQ(named.inode, facts.inode);
  EXPECT_EQ(named.device, facts.device);
  EXPECT_EQ(10u, facts.size);
  vorn::test::writeFile(d.file("ten"), "01234567890123");  // the same file, rewritten
  ASSERT_TRUE(f.facts(after));
  EXPECT_EQ(14u, after.size);
}

// The open of a folder's entry goes through the folder named, and only when
// it is the folder expected: a link at its place, or another folder, is
// refused as a folder (isDir) before anything in it is opened; in the folder
// the entry is held to the same rules as openToBackUp.
TEST(PlatformFiles, BackupOpensInAFolderOnlyThroughTheFolderExpected) {
  TempDir d;
  ASSERT_TRUE(makeDirectory(d.file("folder")).ok());
  ASSERT_TRUE(makeDirectory(d.file("other")).ok());
  vorn::test::writeFile(d.file("folder/ten"), "0123456789");
  vorn::test::writeFile(d.file("other/ten"), "other");
  ASSERT_EQ(0, symlink(d.file("folder/ten").c_str(), d.file("folder/link").c_str()));
  ASSERT_EQ(0, mkfifo(d.file("folder/fifo").c_str(), 0600));
  ASSERT_EQ(0, symlink(d.file("folder").c_str(), d.file("folderlink").c_str()));
  const FileInfo folder = statPath(d.file("folder"));
  struct Case {
    std::string folder, name;
    uint32_t expected;
    bool isDir, isLink;
  };
  for (const Case& c : {Case{d.file("folder"), "ten", 0u, false, false},
                        Case{d.file("folder"), "link", kErrorCantAccessFile, false, true},
                        Case{d.file("folder"), "fifo", kErrorCantAccessFile, false, false},
                        Case{d.file("folder"), "none", kErrorFileNotFound, false, false},
                        Case{d.file("other"), "ten", kErrorCantAccessFile, true, false},
                        Case{d.file("folderlink"), "ten", kErrorCantAccessFile, true, false}}) {
    FileHandle f;
    FileInfo facts;
    EXPECT_EQ(c.expected, f.openToBackUpIn(c.folder, folder.device, folder.inode, c.name, facts)) << c.folder << c.name;
    EXPECT_EQ(c.expected == 0, f.valid()) << c.folder << c.name;
    EXPECT_EQ(c.isDir, facts.isDir) << c.folder << c.name;
    EXPECT_EQ(c.isLink, facts.isLink) << c.folder << c.name;
    if (c.expected == 0) {
      EXPECT_EQ(statPath(d.file("folder/ten")).inode, facts.inode);
    }
  }
}

TEST(PlatformFiles, SafeRelativePaths) {
  struct Case { const char* path; bool safe; } cases[] = {
      {"a/b/c", true}, {"a b/ü.txt", true}, {"..", false}, {"a/../../b", false},
      {"/etc/passwd", false}, {"", false}, {"a/..b/c..", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.safe, isSafeRelativePath(c.path)) << c.path;
}

TEST(PlatformProgram, BaseNameCutsAtDotAndUnderscore) {
  EXPECT_EQ("vorn", baseNameOf("/opt/x/vorn"));
  EXPECT_EQ("vorn", baseNameOf("/opt/x/vorn_scheduler"));
  EXPECT_EQ("a", baseNameOf("/opt/x/a.b.exe"));
  EXPECT_EQ("base", baseNameOf("base_anything.exe"));
}

TEST(PlatformRegistry, ValuesRoundTrip) {
  TempDir d;
  setRegistryFile(d.file("vorn.reg"));
  RegValue v;
  EXPECT_EQ(kErrorFileNotFound, regGetValue("SOFTWARE\\vorn_scheduler", "TCPPort", v));
  ASSERT_EQ(0u, regSetDword("SOFTWARE\\vorn_scheduler", "TCPPort", 8443));
  ASSERT_EQ(0u, regSetString("SOFTWARE\\vorn_scheduler", "LogFile", "/var/log/x y.log"));
  ASSERT_EQ(0u, regGetValue("SOFTWARE\\vorn_scheduler", "TCPPort", v));
  EXPECT_EQ(RegType::Dword, v.type);
  EXPECT_EQ(8443u, v.dword);
  ASSERT_EQ(0u, regGetValue("SOFTWARE\\vorn_scheduler", "LogFile", v));
  EXPECT_EQ("/var/log/x y.log", v.text);
  ASSERT_EQ(0u, regDeleteValue("SOFTWARE\\vorn_scheduler", "TCPPort"));
  EXPECT_EQ(kErrorFileNotFound, regGetValue("SOFTWARE\\vorn_scheduler", "TCPPort", v));
  setRegistryFile("");
}

TEST(PlatformNamedMutex, SerialisesThreads) {
  TempDir d;
  int counter = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      NamedMutex m(d.path(), "test");
      for (int i = 0; i < 1000; ++i) {
        NamedMutexGuard g(m);
        int c = counter;
        counter = c + 1;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(4000, counter);
}

// A folder large enough to have its entries looked at by several threads
// lists every entry once, with its own size and kind.
TEST(PlatformFiles, LargeFolderListsEveryEntryWithItsSize) {
  TempDir d;
  constexpr size_t kFiles = 5000;
  for (size_t i = 0; i < kFiles; ++i) vorn::test::writeFile(d.file("f" + std::to_string(i)), std::string(i % 97, 'x'));
  ASSERT_TRUE(makeDirectory(d.file("sub")).ok());
  ASSERT_EQ(0, symlink("f1", d.file("link").c_str()));
  std::vector<DirEntry> entries;
  ASSERT_TRUE(listDirectory(d.path(), entries).ok());
  ASSERT_EQ(kFiles + 2, entries.size());
  std::set<std::string> seen;
  for (const DirEntry& e : entries) {
    EXPECT_TRUE(seen.insert(e.name).second) << e.name;
    if (e.name == "sub") {
      EXPECT_TRUE(e.info.isDir);
    } else if (e.name == "link") {
      EXPECT_TRUE(e.info.isLink);
    } else {
      ASSERT_TRUE(e.info.isRegular) << e.name;
      EXPECT_EQ(std::stoul(e.name.substr(1)) % 97, e.info.size) << e.name;
    }
  }
}

// The lean listing of a large folder: the entries the filter takes, each once
// with its size (a folder's 0, a name that is not UTF-8 as its text), looked
// at by several threads; the others only counted. A folder that cannot be
// listed whole gives an error and nothing.
TEST(PlatformFiles, FolderSizesListWhatTheFilterTakesWithItsSize) {
  TempDir d;
  ASSERT_TRUE(makeDirectory(d.file("f")).ok());
  std::map<std::string, uint64_t> expected;
  for (int i = 0; i < 4200; ++i) {  // enough for the threads
    const std::string name = "k" + std::to_string(i);
    vorn::test::writeFile(d.file("f/" + name), std::string(static_cast<size_t>(i % 7), 'x'));
    expected[name] = static_cast<uint64_t>(i % 7);
  }
  ASSERT_TRUE(makeDirectory(d.file("f/kdir")).ok());
  expected["kdir"] = 0;
  vorn::test::writeFile(d.file("f/k\xE9"), "abc");
  expected[nameText("k\xE9")] = 3;
  for (const char* other : {"other", "x-k"}) vorn::test::writeFile(d.file(std::string("f/") + other), "skipped");
  auto startsWithK = [](std::string_view name) { return name.starts_with("k"); };

  FolderSizes listed;
  ASSERT_TRUE(listFolderSizes(d.file("f"), startsWithK, listed).ok());
  std::map<std::string, uint64_t> got;
  for (size_t i = 0; i < listed.count(); ++i) EXPECT_TRUE(got.emplace(listed.name(i), listed.sizes[i]).second);
  EXPECT_EQ(expected, got);
  EXPECT_EQ(2u, listed.others);

  ASSERT_EQ(0, symlink(d.file("f").c_str(), d.file("link").c_str()));
  const struct {
    const char* name;
    std::string path;
  } failures[] = {{"missing folder", d.file("missing")}, {"a link to the folder", d.file("link")}};
  for (const auto& f : failures) {
    EXPECT_FALSE(listFolderSizes(f.path, startsWithK, listed).ok()) << f.name;
    EXPECT_EQ(0u, listed.count() + listed.others) << f.name;
  }
  FailNthCall noOpen(SystemCall::kOpen, 1, EIO);
  EXPECT_FALSE(listFolderSizes(d.file("f"), startsWithK, listed).ok());
  EXPECT_EQ(0u, listed.count());
}

// The sizes of named entries, without a listing: each name's size, a
// folder's 0, kEntryMissing for a name the folder lacks, by several threads
// for many names. A folder that cannot be opened is an error.
TEST(PlatformFiles, NamedSizesAreReadWithoutAListing) {
  TempDir d;
  ASSERT_TRUE(makeDirectory(d.file("f")).ok());
  ASSERT_TRUE(makeDirectory(d.file("f/sub")).ok());
  FolderSizes named;
  std::vector<uint64_t> expected;
  auto name = [&](const std::string& n, uint64_t size) {
    named.starts.push_back(named.names.size());
    named.names += n;
    named.names.push_back('\0');
    expected.push_back(size);
  };
  for (int i = 0; i < 4200; ++i) {  // enough for the threads
    vorn::test::writeFile(d.file("f/b" + std::to_string(i)), std::string(static_cast<size_t>(i % 5), 'x'));
    name("b" + std::to_string(i), static_cast<uint64_t>(i % 5));
    if (i % 1000 == 0) name("gone" + std::to_string(i), kEntryMissing);
  }
  name("sub", 0);
  ASSERT_EQ(0u, statNamedSizes(d.file("f"), named));
  EXPECT_EQ(expected, named.sizes);
  EXPECT_NE(0u, statNamedSizes(d.file("missing"), named));
  FailNthCall noOpen(SystemCall::kOpen, 1, EIO);
  EXPECT_NE(0u, statNamedSizes(d.file("f"), named));
}
