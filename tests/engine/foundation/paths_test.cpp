// Conversions, folders, trees, cache temporary files and file facts on real
// folders made by the test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "engine/foundation/config/cache_temp.h"
#include "engine/foundation/config/file_facts.h"
#include "engine/foundation/config/paths.h"
#include "engine/foundation/text/text.h"
#include "foundation_test_helpers.h"
#include "platform/host/clock.h"
#include "platform/errors.h"
#include "platform/fs/files.h"
#include "support/test_support.h"

using namespace vorn;
using vorn::test::TempDir;
using vorn::test::readFile;
using vorn::test::writeFile;

// A valid row passes through four steps: to UTF-16 units, to UTF-16LE bytes, back to UTF-8, and
// through iconv for comparison. A refused row must fail in both converters and leave both outputs
// empty.
TEST(Conversions, Utf8AndUtf16Table) {
  struct Row {
    const char* name;
    std::string utf8;
    int rc;
    // Counts UTF-16 units, not characters: the disk emoji takes two, so with " disk" the row has
    // 7.
    size_t units;
  };
  const Row rows[] = {
      {"empty", "", 0, 0},
      {"ASCII with spaces and quotes", "it's a \"name\"", 0, 13},
      {"Latin", "Zoë Müller", 0, 10},
      {"CJK", "日本語", 0, 3},
      {"outside the BMP", "\xF0\x9F\x92\xBE disk", 0, 7},
      {"ASCII between every length", "/a\x01\x7F/\xC3\xAB/\xE6\x97\xA5/\xF0\x9F\x92\xBE/z", 0, 13},
      {"truncated sequence", "ab\xE2\x82", kConvInvalid, 0},
      {"stray continuation byte", "\x80", kConvInvalid, 0},
      {"overlong slash", "\xC0\xAF", kConvInvalid, 0},
      {"encoded surrogate", "\xED\xA0\x80", kConvInvalid, 0},
      {"Latin-1 byte", "M\xFCller", kConvInvalid, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Starts with old text to prove that the result replaces it, and that a refusal clears it.
    std::u16string w = u"left over";
    EXPECT_EQ(r.rc, UTF8ToUnicode(r.utf8, w));
    EXPECT_EQ(r.units, w.size());
    // The bytes are made straight from the UTF-8: the same verdict, and
    // nothing left behind on a refusal after a valid start.
    std::string ours = "left over";
    EXPECT_EQ(r.rc, utf8ToUtf16leBytes(r.utf8, ours));
    EXPECT_EQ(r.units * 2, ours.size());
    // A refused row has nothing to convert back, and iconv would fail on it as well.
    if (r.rc != 0) continue;
    std::string back;
    EXPECT_EQ(0, UnicodeToUTF8(w, back));
    EXPECT_EQ(r.utf8, back);
    // iconv, a separate converter, produces the same UTF-16LE bytes.
    std::string theirs;
    TempDir d;
    writeFile(d.file("in"), r.utf8);
    ASSERT_EQ(0, vorn::test::runShell("iconv -f UTF-8 -t UTF-16LE '" + d.file("in") + "'", &theirs));
    EXPECT_EQ(theirs, ours);
  }
  std::string out = "left over";
  // The "a" before the lone surrogate is valid, yet it must not remain in the output.
  EXPECT_EQ(kConvInvalid, UnicodeToUTF8(u"a\xD800", out));  // unpaired surrogate
  EXPECT_EQ("", out);
}

// The rows depend on their order: "the same again" and the trailing slash expect 183, for a folder
// already there, only because the first row made a/b/c.
TEST(Paths, CreateDirectoryPathTable) {
  TempDir d;
  writeFile(d.file("file"), "x");
  // Names of 120 characters are added until the path reaches 3000, so it ends at 3120 at the most.
  // Both the names and the total stay within what Linux accepts.
  std::string longPath = d.path();
  while (longPath.size() < 3000) longPath += "/" + std::string(120, 'L');
  // Each name of 200 characters is allowed by itself; only the total, 4200 or more, passes the
  // system's limit of 4096.
  std::string tooLongTotal = d.path();
  while (tooLongTotal.size() < 4200) tooLongTotal += "/" + std::string(200, 'T');
  struct Row {
    const char* name;
    std::string path;
    uint32_t rc;
  };
  const Row rows[] = {
      {"three new levels", d.file("a/b/c"), 0},
      {"the same again", d.file("a/b/c"), 183},
      {"trailing slash on an existing folder", d.file("a/b/"), 183},
      {"the root", "/", 0},
      {"non-ASCII names", d.file("Über/日本/файл"), 0},
      {"spaces and quotes", d.file("my \"quoted\" folder/it's here"), 0},
      {"a file in the way", d.file("file"), kErrorNotAFolder},
      {"a file as a parent", d.file("file/sub/dir"), kErrorNotAFolder},
      {"a long path of long names", longPath, 0},
      {"a name longer than 255 bytes", d.file(std::string(256, 'n')), platform::kErrorFilenameExcedRange},
      {"a path longer than the system takes", tooLongTotal, platform::kErrorFilenameExcedRange},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.rc, createDirectoryPath(r.path));
    // The last error repeats the return value, and that includes a 0 after success.
    EXPECT_EQ(r.rc, platform::getLastError());
    if (r.rc == 0) {
      EXPECT_TRUE(platform::statFollowingLinks(r.path).isDir);
    }
  }
  ASSERT_EQ(0, symlink(d.file("a").c_str(), d.file("link").c_str()));
  EXPECT_EQ(183u, createDirectoryPath(d.file("link")));  // a link to a folder is a folder
  // The second argument sets the mode of the new folder, here access for the owner alone.
  EXPECT_EQ(0u, createDirectoryPath(d.file("private"), 0700));
  EXPECT_EQ(0700u, platform::statPath(d.file("private")).mode & 0777);
}

TEST(Paths, DeleteTreeLeavesLinkTargetsAlone) {
  TempDir outside, d;
  writeFile(outside.file("keep.txt"), "precious");
  ASSERT_EQ(0u, createDirectoryPath(d.file("tree/sub dir/deeper")));
  writeFile(d.file("tree/sub dir/deeper/f"), "x");
  writeFile(d.file("tree/read-only"), "x");
  // A file without write permission must not stop the deletion; on POSIX systems removing a name
  // depends on the folder's permissions.
  chmod(d.file("tree/read-only").c_str(), 0444);
  ASSERT_EQ(0, symlink(outside.path().c_str(), d.file("tree/sub dir/to-outside").c_str()));
  ASSERT_EQ(0, symlink(outside.file("keep.txt").c_str(), d.file("tree/file-link").c_str()));
  EXPECT_EQ(0u, deleteDirectoryTree(d.file("tree")));
  EXPECT_FALSE(fileExists(d.file("tree")));
  EXPECT_EQ("precious", readFile(outside.file("keep.txt")));

  // A link given as the tree itself is not followed either.
  ASSERT_EQ(0, symlink(outside.path().c_str(), d.file("alias").c_str()));
  // A link in place of the tree is refused with an error, whereas the links inside the tree above
  // were removed.
  EXPECT_NE(0u, deleteDirectoryTree(d.file("alias")));
  EXPECT_EQ("precious", readFile(outside.file("keep.txt")));
  EXPECT_EQ(platform::kErrorFileNotFound, deleteDirectoryTree(d.file("missing")));
}

TEST(Paths, DeleteFilesAndTempFilesByPrefix) {
  TempDir outside, d;
  writeFile(outside.file("target.tmp"), "keep");
  // Only the names GetTempInCache makes: prefix, "_", hexadecimal, "_",
  // decimal, ".tmp". The rest may be anyone's.
  for (const char* name : {"exc__1f_2.tmp", "exc_.tmp", "exc_x.txt", "aes__3_4.tmp", "zip__5.tmp", "mine.tmp",
                           "EXC__1_2.tmp", "exc_dot.", "exc__1F_2.tmp", "exc__1_2.tmp.bak", "exc__1_x.tmp",
                           "exc___2.tmp", "exc__1_.tmp", "exc_1_2.tmp", "keep"})
    writeFile(d.file(name), "x");
  // This folder and the link below both have fitting names. The folder must stay, while the link
  // goes and its target is left alone.
  ASSERT_EQ(0u, createDirectoryPath(d.file("exc__0_0.tmp")));
  ASSERT_EQ(0, symlink(outside.file("target.tmp").c_str(), d.file("exc__9_9.tmp").c_str()));

  // "exc__1f_2.tmp" fits as "exc_", "_", "1f", "_", "2", ".tmp". The kept names each miss one
  // part: capital 1F, a capital prefix, an empty number, a letter among the decimals or a further
  // ending.
  deleteTempFilesByPrefix(d.path(), "exc_");
  for (const char* gone : {"exc__1f_2.tmp", "exc__9_9.tmp"}) EXPECT_FALSE(fileExists(d.file(gone))) << gone;
  for (const char* kept : {"exc_.tmp", "exc_x.txt", "aes__3_4.tmp", "EXC__1_2.tmp", "exc_dot.", "exc__0_0.tmp",
                           "exc__1F_2.tmp", "exc__1_2.tmp.bak", "exc__1_x.tmp", "exc___2.tmp", "exc__1_.tmp",
                           "exc_1_2.tmp"})
    EXPECT_TRUE(fileExists(d.file(kept))) << kept;

  deleteCacheTempFiles(d.path());
  EXPECT_FALSE(fileExists(d.file("aes__3_4.tmp")));
  // This name has one number where the pattern needs two, so it stays.
  EXPECT_TRUE(fileExists(d.file("zip__5.tmp")));
  EXPECT_TRUE(fileExists(d.file("mine.tmp")));

  // The second argument names the one file to spare. Other files go whatever their names, but the
  // folder remains.
  deleteFilesInFolder(d.path(), "keep");
  EXPECT_FALSE(fileExists(d.file("mine.tmp")));
  EXPECT_TRUE(fileExists(d.file("keep")));
  EXPECT_TRUE(platform::statPath(d.file("exc__0_0.tmp")).isDir);
  EXPECT_EQ("keep", readFile(outside.file("target.tmp")));
}

TEST(CacheTemp, ThousandNamesFromEightThreadsAreDistinct) {
  TempDir d;
  // Sized before the threads start, and each thread adds only to its own list, so no lock is
  // needed.
  std::vector<std::vector<std::string>> names(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < names.size(); ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 125; ++i) {
        std::string path;
        // A failure is not reported here; it shows later as fewer than 1000 names, from 8 threads
        // with 125 calls each.
        if (GetTempInCache(d.path(), path, "cmp_") == 0) names[t].push_back(path);
      }
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& list : names) all.insert(list.begin(), list.end());
  EXPECT_EQ(1000u, all.size());
  for (const auto& path : all) {
    // Compares the folder with its slash, which is why one is added to the length.
    EXPECT_EQ(d.file(""), path.substr(0, d.path().size() + 1));
    EXPECT_TRUE(vorn::test::hasShape(path.substr(d.path().size() + 1), "cmp__x*_9*.tmp")) << path;
    platform::FileInfo fi = platform::statPath(path);
    EXPECT_TRUE(fi.isRegular);
    EXPECT_EQ(0600u, fi.mode & 0777);
  }
}

TEST(CacheTemp, TakenNamesAreSkippedNotDeleted) {
  TempDir outside, d;
  writeFile(outside.file("victim"), "precious");
  std::string first;
  ASSERT_EQ(0u, GetTempInCache(d.path(), first, "aes_"));
  ASSERT_TRUE(vorn::test::hasShape(first.substr(d.path().size() + 1), "aes__x*_9*.tmp")) << first;
  // Skips the slash and the five characters "aes__", then reads the hexadecimal counter up to the
  // next underscore. One more is the value the next call would use.
  uint64_t next = std::stoull(first.substr(d.path().size() + 6), nullptr, 16) + 1;
  // Links planted on the next counter value for the coming seconds of ticks.
  uint32_t now = static_cast<uint32_t>(platform::millisecondsSinceBoot());
  char hex[32];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(next));
  // A name also contains a tick in milliseconds, so 3000 links cover about three seconds in which
  // the next call may fall.
  for (uint32_t tick = now; tick < now + 3000; ++tick)
    ASSERT_EQ(0, symlink(outside.file("victim").c_str(), d.file("aes__" + std::string(hex) + "_" + std::to_string(tick) + ".tmp").c_str()));
  std::string second;
  ASSERT_EQ(0u, GetTempInCache(d.path(), second, "aes_"));
  EXPECT_TRUE(platform::statPath(second).isRegular);
  // The planted counter value must not appear at all: the call has moved on to another number.
  EXPECT_EQ(std::string::npos, second.find("aes__" + std::string(hex) + "_"));
  EXPECT_EQ("precious", readFile(outside.file("victim")));
}

TEST(CacheTemp, MissingCacheFolderIsCreatedPrivate) {
  TempDir d;
  std::string path;
  ASSERT_EQ(0u, GetTempInCache(d.file("cache/temp"), path, "zlb_"));
  // The missing folder is made along with its parent, and with access for its owner alone.
  EXPECT_EQ(0700u, platform::statPath(d.file("cache/temp")).mode & 0777);
  writeFile(d.file("file"), "x");
  EXPECT_NE(0u, GetTempInCache(d.file("file"), path, "zlb_"));
  // The variable still held the first path, so a failed call has to clear it.
  EXPECT_EQ("", path);
}

TEST(FileFacts, ExistenceSizesAndFreeSpace) {
  TempDir d;
  writeFile(d.file("five"), "12345");
  ASSERT_EQ(0, symlink(d.file("five").c_str(), d.file("link").c_str()));
  ASSERT_EQ(0, symlink(d.file("nowhere").c_str(), d.file("dangling").c_str()));
  EXPECT_TRUE(fileExists(d.file("five")));
  // The link counts as existing by its own name, although its target does not.
  EXPECT_TRUE(fileExists(d.file("dangling")));
  EXPECT_FALSE(fileExists(d.file("nowhere")));
  EXPECT_EQ(5u, getFileSizeByName(d.file("five")));
  EXPECT_EQ(5u, getFileSizeByName(d.file("link")));
  // A missing file gives 0, the same as an empty one; only fileExists tells them apart.
  EXPECT_EQ(0u, getFileSizeByName(d.file("nowhere")));
  EXPECT_GT(getDiskFreeBytes(d.path()), 0u);
  EXPECT_EQ(0u, getDiskFreeBytes(d.file("nowhere")));
  EXPECT_TRUE(isDotOrDotDot("."));
  EXPECT_TRUE(isDotOrDotDot(".."));
  EXPECT_FALSE(isDotOrDotDot("..."));
}
