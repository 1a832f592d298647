// One version brought back from the local vault in this process: on restore
// threads and on the calling thread with the same bytes, and the failures
// that must leave the target as it was (a damaged block, a catalogue size or
// digest the blocks do not give). Then whole runs of many files (restoreFiles)
// on the pool and in turn, and one damaged block among them; and runs of
// several large versions restored side by side on shares of the pool.
#include "engine/runs/restore/restore_threads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/config/paths.h"
#include "engine/foundation/text/text.h"
#include "engine/foundation/time/file_time.h"
#include "engine/runs/backup/dedup_fixture.h"
#include "engine/runs/restore/restore_plan_index.h"
#include "engine/runs/restore/restore_run.h"
#include "engine/runs/restore/version_fetch.h"
#include "platform/fault_seam.h"

namespace vorn {
namespace {

using test::DedupTest;
using test::kMiB;
using test::noise;
using test::readFile;
using test::writeFile;

class RestoreThreads : public DedupTest {
 protected:
  VersionToRestore versionOf(const std::string& name, const std::string& bytes,
                             uint32_t blockSize = kDedupBlockSize) {
    auto list = backup(name, bytes, blockSize);
    EXPECT_EQ(0, list->result);
    VersionToRestore v;
    v.target = dir.file("restored-" + name);
    v.displayName = dir.file(name);
    v.inodeID = list->inodeID;
    v.digest = list->fileDigest;
    v.bytes = bytes.size();
    return v;
  }

  int restore(const VersionToRestore& v) {
    RestoreCounters counters;
    double seconds = 0;
    uint64_t mask = 0;
    initRestoreThreads(*s);
    return restoreFile(*s, v, counters, seconds, mask);
  }
};

// Blocks of 1 MiB, and blocks of 4 KiB: more than the pool may hold in
// memory ahead of the writer, so fetching threads wait for their turn.
TEST_F(RestoreThreads, ThreadedAndSequentialGiveTheSameBytes) {
  const struct {
    const char* name;
    size_t size;
    uint32_t blockSize;
  } contents[] = {{"big", 5 * kMiB + 12345, kDedupBlockSize}, {"many-blocks", 300000, 4096}};
  for (const auto& c : contents) {
    const std::string bytes = noise(c.size, 7);
    VersionToRestore v = versionOf(c.name, bytes, c.blockSize);
    for (int threads : {1, 0}) {
      SCOPED_TRACE(std::string(c.name) + " threads " + std::to_string(threads));
      s->config.threads = threads;
      v.target = dir.file(std::string("restored-") + c.name + std::to_string(threads));
      ASSERT_EQ(0, restore(v)) << ::testing::PrintToString(errorLines());
      EXPECT_TRUE(readFile(v.target) == bytes);
    }
  }
  std::vector<platform::DirEntry> left;
  (void)platform::listDirectory(s->config.cache, left);  // an absent folder lists nothing
  EXPECT_TRUE(left.empty()) << "block files left in the cache: " << left.size();
}

// Each failure ends the version with an error and the target as it was.
TEST_F(RestoreThreads, AFailedVersionLeavesTheTargetAsItWas) {
  struct Case {
    const char* name;
    std::function<void(VersionToRestore&)> spoil;
    int result;
    size_t size = 3 * kMiB;  // a version of one block is checked apart from its block
  };
  const std::vector<Case> cases = {
      {"DamagedBlock",
       [&](VersionToRestore& v) {
         std::vector<int64_t> blocks;
         ASSERT_EQ(0, getInodeBlocksFromVDB(s->catalogues, v.inodeID, blocks, 0));
         DigestWords words{};
         ASSERT_EQ(0, getBlockIDSumFromVDB(s->catalogues, words, blocks[1], 0));
         const std::string object = objectPath(wordsToDigest(words));
         std::string stored = readFile(object);
         stored[stored.size() / 2] ^= 0x5a;
         writeFile(object, stored);
       },
       0},
      {"CatalogueSizeShorterThanTheBlocks", [](VersionToRestore& v) { v.bytes -= 1; }, kRestoreMismatch},
      {"CatalogueDigestOfAnotherContent", [](VersionToRestore& v) { v.digest[0] ^= 1; }, kRestoreMismatch},
      {"OneBlockCatalogueDigestOfAnotherContent", [](VersionToRestore& v) { v.digest[0] ^= 1; }, kRestoreMismatch,
       200000},
      {"OneBlockCatalogueSizeShorter", [](VersionToRestore& v) { v.bytes -= 1; }, kRestoreMismatch, 200000},
      {"OneBlockCatalogueSizeLonger", [](VersionToRestore& v) { v.bytes += 1; }, kRestoreMismatch, 200000},
  };
  uint32_t seed = 8;
  for (int threads : {1, 0}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " threads " + std::to_string(threads));
      s->config.threads = threads;
      const std::string name = std::string(c.name) + std::to_string(threads);
      // Contents of their own: a damaged block must not be shared.
      VersionToRestore v = versionOf(name, noise(c.size + seed, seed));
      ++seed;
      c.spoil(v);
      writeFile(v.target, "what was there before");
      const int rc = restore(v);
      EXPECT_NE(0, rc);
      if (c.result != 0) {
        EXPECT_EQ(c.result, rc);
      }
      EXPECT_EQ("what was there before", readFile(v.target));
      std::vector<platform::DirEntry> beside;
      EXPECT_TRUE(platform::listDirectory(dir.path(), beside).ok());
      for (const auto& e : beside) EXPECT_EQ(std::string::npos, e.name.find(".tmp-")) << e.name;
    }
  }
}

// A version that replaces a file is flushed before its rename, so a failed
// flush leaves the old file; a new file is renamed into place unflushed.
TEST_F(RestoreThreads, OnlyAReplacingVersionWaitsForItsFlush) {
  const std::string bytes = noise(200000, 21);
  VersionToRestore v = versionOf("flushed", bytes);
  for (const bool replacing : {true, false}) {
    SCOPED_TRACE(replacing);
    v.target = dir.file(replacing ? "old-file" : "new-file");
    if (replacing) writeFile(v.target, "what was there before");
    platform::FailNthCall noFlush(platform::SystemCall::kFsync, 1, EIO);
    const int rc = restore(v);
    EXPECT_EQ(replacing, noFlush.fired());
    EXPECT_EQ(replacing, rc != 0);
    EXPECT_EQ(replacing ? "what was there before" : bytes, readFile(v.target));
  }
}

// Files of one folder of the test backed up in blocks of 4 KiB and named in
// the catalogue, restored by whole runs (restoreFiles); each file's name ->
// bytes.
class RestoreRunTest : public RestoreThreads {
 protected:
  void SetUp() override {
    source = dir.file("src");
    ASSERT_TRUE(platform::makeDirectory(source, 0755).ok());
    ASSERT_EQ(0,
              execSQLRetry(s->catalogues.fsDB, "INSERT INTO Dirs (dirID,type,path) VALUES (1,0,'" + source + "/');"));
  }

  // Backs up src/<leaf> and names it in the catalogue.
  void catalogue(const std::string& leaf, std::string bytes) {
    const std::string name = "src/" + leaf;
    files[name] = std::move(bytes);
    auto list = backup(name, files[name], 4096);
    ASSERT_EQ(0, list->result) << name;
    DBStatement row(s->catalogues.fsDB.db, "INSERT INTO Dirs (dirID,fileID,type,name) VALUES (1,?,1,?);");
    row.bindAll(lastFileID, leaf);
    ASSERT_EQ(SQLITE_DONE, row.step());
    inodes[name] = list->inodeID;
  }

  // Every version catalogued is of the current layout.
  void catalogued() { ASSERT_EQ(0, execSQLRetry(s->catalogues.fsDB, "UPDATE Files SET ver=1;")); }

  // The block objects of a file in the local vault, in block order.
  std::vector<std::string> objectsOf(const std::string& name) {
    std::vector<int64_t> blocks;
    EXPECT_EQ(0, getInodeBlocksFromVDB(s->catalogues, inodes.at(name), blocks, 0));
    std::vector<std::string> objects;
    for (int64_t id : blocks) {
      DigestWords words{};
      EXPECT_EQ(0, getBlockIDSumFromVDB(s->catalogues, words, id, 0));
      objects.push_back(objectPath(wordsToDigest(words)));
    }
    return objects;
  }

  // Restores every file below destination; the number of failures.
  int restoreAll(const std::string& destination, int threads) {
    s->config.threads = threads;
    RestoreRequest request;
    request.destination = destination + "/";
    request.selections.push_back({"", 1});
    return static_cast<int>(failureCount(restoreFiles(*s, request, "date", true)));
  }

  std::string restoredPath(const std::string& destination, const std::string& name) {
    return destination + dir.file(name);
  }

  // The session log as UTF-8, from the character offset from on.
  std::string sessionLog(size_t from = 0) {
    const std::string bytes = readFile(dir.file("session.html"));
    std::string text;
    if (bytes.size() >= 2) {
      EXPECT_EQ(0, utf16leBytesToUtf8(bytes.substr(2), text));
    }
    return text.substr(std::min(from, text.size()));
  }

  // How often the session log text names the restored item's line.
  static size_t restoredLines(const std::string& log, const std::string& target) {
    const std::string line = "&quot;" + target + "&quot; size[";
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  }

  std::string source;
  std::map<std::string, std::string> files;
  std::map<std::string, int64_t> inodes;
};

// A selection of some folders reads the versions of those folders only;
// it must take the same versions, by the same dates, as a restore of all.
TEST_F(RestoreRunTest, ASelectionTakesTheNewestVersionOfItsFoldersOnly) {
  const std::string other = dir.file("other");
  ASSERT_TRUE(platform::makeDirectory(other, 0755).ok());
  ASSERT_EQ(0,
            execSQLRetry(s->catalogues.fsDB, "INSERT INTO Dirs (dirID,type,path) VALUES (2,0,'" + source + "/sub/');"));
  ASSERT_EQ(0, execSQLRetry(s->catalogues.fsDB, "INSERT INTO Dirs (dirID,type,path) VALUES (3,0,'" + other + "/');"));
  const std::string older = noise(5000, 1), newer = noise(7000, 2), below = noise(300, 3), outside = noise(400, 4);
  ASSERT_NO_FATAL_FAILURE(catalogue("a", older));
  const int64_t a = lastFileID;
  ASSERT_NO_FATAL_FAILURE(catalogue("a.new", newer));
  ASSERT_NO_FATAL_FAILURE(catalogue("b", below));
  const int64_t b = lastFileID;
  ASSERT_NO_FATAL_FAILURE(catalogue("c", outside));
  const int64_t c = lastFileID;
  // a.new becomes a's newer version; b lies in src/sub, c in other.
  for (const std::string& sql :
       {"UPDATE Files SET date=100 WHERE fileID=" + std::to_string(a) + ";",
        "UPDATE Files SET fileID=" + std::to_string(a) + ",date=200 WHERE fileID=" + std::to_string(a + 1) + ";",
        "DELETE FROM Dirs WHERE fileID=" + std::to_string(a + 1) + ";",
        "UPDATE Files SET dirID=2,date=50 WHERE fileID=" + std::to_string(b) + ";",
        "UPDATE Dirs SET dirID=2 WHERE type=1 AND fileID=" + std::to_string(b) + ";",
        "UPDATE Files SET dirID=3,date=50 WHERE fileID=" + std::to_string(c) + ";",
        "UPDATE Dirs SET dirID=3 WHERE type=1 AND fileID=" + std::to_string(c) + ";"})
    ASSERT_EQ(0, execSQLRetry(s->catalogues.fsDB, sql)) << sql;
  catalogued();

  struct Case {
    const char* name;
    RestoreSelection selection;
    RestoreMode mode;
    std::string a;  // a's restored bytes; empty: a not restored
    bool b, c;
  };
  const Case cases[] = {
      {"every folder", {"", 1}, kRestoreLatest, newer, true, true},
      {"a folder with its subfolders", {source + "/", 1}, kRestoreLatest, newer, true, false},
      {"a folder alone", {source + "/", 0}, kRestoreLatest, newer, false, false},
      {"one file", {source + "/a", 0}, kRestoreLatest, newer, false, false},
      {"a folder before a date", {source + "/", 1}, kRestoreBefore, older, true, false},
      {"another folder", {other + "/", 1}, kRestoreLatest, "", false, true},
  };
  int n = 0;
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    const std::string destination = dir.file("out" + std::to_string(n++));
    RestoreRequest request;
    request.destination = destination + "/";
    request.mode = t.mode;
    request.firstDate = 150;
    request.selections.push_back(t.selection);
    ASSERT_EQ(0u, failureCount(restoreFiles(*s, request, "date", true))) << ::testing::PrintToString(errorLines());
    const std::string at = restoredPath(destination, "src/a");
    EXPECT_EQ(!t.a.empty(), std::filesystem::exists(at));
    if (!t.a.empty()) {
      EXPECT_TRUE(readFile(at) == t.a);
    }
    EXPECT_EQ(t.b, std::filesystem::exists(restoredPath(destination, "src/sub/b")));
    EXPECT_EQ(t.c, std::filesystem::exists(restoredPath(destination, "other/c")));
  }
}

// The cancel flag that the first folder made below a restore's destination
// sets: the run stops after its selection, before its first file lands.
std::atomic<int32_t>* g_cancelAtFirstFolder = nullptr;

int cancellingMkdir(const char* path, mode_t mode) {
  g_cancelAtFirstFolder->store(1);
  return platform::realSystemCalls().mkdir(path, mode);
}

int cancellingMkdirat(int folder, const char* path, mode_t mode) {
  g_cancelAtFirstFolder->store(1);
  return platform::realSystemCalls().mkdirat(folder, path, mode);
}

// A run gives the files that failed and the code of what stopped it apart:
// a file never stored (its newest version before the date) is a failed item,
// a stop before the end is a code and fails the file it caught, and a run
// with both keeps each in its field (the exit code counts the code as one
// failure more). A stop before the selection is a stop too, never a
// selection that matched nothing.
TEST_F(RestoreRunTest, FailedItemsAndTheStopCodeStayApart) {
  for (const char* leaf : {"a", "b", "c"})
    ASSERT_NO_FATAL_FAILURE(catalogue(leaf, noise(5000, static_cast<uint32_t>(leaf[0]))));
  ASSERT_NO_FATAL_FAILURE(catalogue("lost", noise(3000, 2)));
  const int64_t lost = lastFileID;
  catalogued();
  ASSERT_EQ(0, execSQLRetry(s->catalogues.fsDB, "UPDATE Files SET date=100;"));
  platform::SystemCalls cancelling = platform::realSystemCalls();
  cancelling.mkdir = cancellingMkdir;
  cancelling.mkdirat = cancellingMkdirat;
  g_cancelAtFirstFolder = &s->run.cancelFlag;
  struct Case {
    const char* name;
    bool neverStored, stopped, stoppedFirst;
    int code;
    uint64_t failedItems, failures;
  };
  const int cancelled = platform::code(platform::Result::Cancelled);
  const Case cases[] = {
      {"all restored", false, false, false, 0, 0, 0},
      {"a file never stored", true, false, false, 0, 1, 1},
      {"stopped at the first file", false, true, false, cancelled, 1, 2},
      {"a file never stored, then stopped", true, true, false, cancelled, 2, 3},
      {"stopped before the selection", false, false, true, cancelled, 0, 1},
  };
  int n = 0;
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    const std::string inode = t.neverStored ? "0" : std::to_string(inodes.at("src/lost"));
    ASSERT_EQ(0, execSQLRetry(s->catalogues.fsDB,
                              "UPDATE Files SET inodeID=" + inode + " WHERE fileID=" + std::to_string(lost) + ";"));
    std::optional<platform::SystemCallsOverride> stop;
    if (t.stopped) stop.emplace(cancelling);
    // One file after the other (INI threads 0): the stop is seen before the
    // second.
    s->config.threads = 0;
    RestoreRequest request;
    request.destination = dir.file("stop" + std::to_string(n++)) + "/";
    request.mode = kRestoreBefore;
    request.firstDate = 150;
    request.selections.push_back({"", 1});
    if (t.stoppedFirst) s->run.cancelFlag = 1;
    const RestoreResult r = restoreFiles(*s, request, "date", true);
    stop.reset();
    EXPECT_EQ(t.stopped || t.stoppedFirst ? 1 : 0, s->run.cancelFlag.exchange(0));
    EXPECT_EQ(t.code, r.code);
    EXPECT_EQ(t.failedItems, r.failedItems);
    EXPECT_EQ(t.failures, failureCount(r));
  }
}

// The latest version of a file whose newest version was recorded by a scan
// but never stored (a backup stopped before it): its newest stored version
// comes back, byte for byte, and a warning names the file and the version
// never stored, while the run succeeds. A never-stored version older than a
// stored one is no matter; a file with no stored version at all is named as
// a failed item, beside the files restored, unless the catalogue holds no
// stored version at all: that one is refused as a lost catalogue. A queued
// version has no backup date yet, and is still the newest by backup date.
// A selection of every folder and one of some folders read the versions by
// two roads: both must tell the same.
TEST_F(RestoreRunTest, ALatestRestoreNamesANewestVersionNeverStored) {
  ASSERT_EQ(0, execSQLRetry(s->catalogues.fsDB, "INSERT INTO Dirs (dirID,type,path) VALUES (2,0,'/elsewhere/');"));
  const std::string older = noise(5000, 11), newer = noise(6000, 12), other = noise(700, 13);
  ASSERT_NO_FATAL_FAILURE(catalogue("a", older));
  const int64_t a = lastFileID;
  ASSERT_NO_FATAL_FAILURE(catalogue("a.new", newer));
  ASSERT_NO_FATAL_FAILURE(catalogue("b", other));
  const int64_t b = lastFileID;
  const int64_t newerDate = fileTimeFromCivil({2026, 3, 10, 12, 30, 5});
  for (const std::string& sql :
       {"UPDATE Files SET date=" + std::to_string(fileTimeFromCivil({2026, 2, 1, 8, 0, 0})) +
            " WHERE fileID=" + std::to_string(a) + ";",
        "UPDATE Files SET fileID=" + std::to_string(a) + ",date=" + std::to_string(newerDate) +
            " WHERE fileID=" + std::to_string(a + 1) + ";",
        "DELETE FROM Dirs WHERE fileID=" + std::to_string(a + 1) + ";"})
    ASSERT_EQ(0, execSQLRetry(s->catalogues.fsDB, sql)) << sql;
  catalogued();
  const std::string path = source + "/a";
  const int failed = platform::code(platform::Result::Failed);

  struct Case {
    const char* name;
    const char* column;
    bool olderStored, newerStored, newerQueued, otherStored;  // queued: no backup date yet
    const std::string* restored;                              // none: a is not restored
    bool warned;
    int code;
    uint64_t failedItems;
    const char* error;  // the error line's start, if any
  };
  const Case cases[] = {
      {"the newest never stored", "date", true, false, false, true, &older, true, 0, 0, nullptr},
      {"the newest queued, by backup date", "backup_date", true, false, true, true, &older, true, 0, 0, nullptr},
      {"the newest stored after one never stored", "date", false, true, false, true, &newer, false, 0, 0, nullptr},
      {"never stored at all", "date", false, false, false, true, nullptr, false, 0, 1,
       "was not restored: the version modified on [2026/03/10 12:30:05] was never stored in a vault"},
      {"a catalogue of nothing stored", "date", false, false, false, false, nullptr, false, failed, 0,
       "Nothing was restored: the catalogue holds no backed-up files"},
  };
  const RestoreSelection selections[] = {{"", 1}, {source + "/", 1}};
  int n = 0;
  for (const Case& t : cases) {
    const auto inodeOf = [&](bool stored, const char* name) {
      return std::to_string(stored ? inodes.at(name) : 0);
    };
    for (const std::string& sql :
         {"UPDATE Files SET inodeID=" + inodeOf(t.olderStored, "src/a") + " WHERE rowid=(SELECT rowid FROM "
              "Files WHERE fileID=" + std::to_string(a) + " ORDER BY date LIMIT 1);",
          "UPDATE Files SET inodeID=" + inodeOf(t.newerStored, "src/a.new") + ",backup_date=" +
              (t.newerQueued ? "NULL" : "133000000000000000") + " WHERE fileID=" + std::to_string(a) +
              " AND date=" + std::to_string(newerDate) + ";",
          "UPDATE Files SET inodeID=" + inodeOf(t.otherStored, "src/b") + " WHERE fileID=" + std::to_string(b) +
              ";"})
      ASSERT_EQ(0, execSQLRetry(s->catalogues.fsDB, sql)) << sql;
    for (const RestoreSelection& selection : selections) {
      SCOPED_TRACE(std::string(t.name) + ", selection [" + selection.path + "]");
      const size_t errorsBefore = errorLines().size(), warningsBefore = warningLines().size();
      const std::string destination = dir.file("latest" + std::to_string(n++));
      RestoreRequest request;
      request.destination = destination + "/";
      request.selections.push_back(selection);
      const RestoreResult r = restoreFiles(*s, request, t.column, true);
      EXPECT_EQ(t.code, r.code);
      EXPECT_EQ(t.failedItems, r.failedItems);
      const std::string at = restoredPath(destination, "src/a");
      EXPECT_EQ(t.restored != nullptr, std::filesystem::exists(at));
      if (t.restored != nullptr) {
        EXPECT_TRUE(readFile(at) == *t.restored);
      }
      EXPECT_EQ(t.otherStored, std::filesystem::exists(restoredPath(destination, "src/b")));
      const std::vector<std::string> errors = errorLines(), warnings = warningLines();
      const std::vector<std::string> newErrors(errors.begin() + static_cast<ptrdiff_t>(errorsBefore), errors.end());
      const std::vector<std::string> newWarnings(warnings.begin() + static_cast<ptrdiff_t>(warningsBefore),
                                                 warnings.end());
      const std::string warning = "[" + path +
                                  "] was restored from its newest stored version: the version modified on "
                                  "[2026/03/10 12:30:05] was never stored in a vault";
      EXPECT_EQ(t.warned ? std::vector<std::string>{warning} : std::vector<std::string>{}, newWarnings);
      EXPECT_EQ(t.error != nullptr ? 1u : 0u, newErrors.size()) << ::testing::PrintToString(newErrors);
      if (t.error != nullptr && !newErrors.empty()) {
        EXPECT_NE(std::string::npos, newErrors[0].find(t.error)) << newErrors[0];
      }
    }
  }
}

// A catalogue of many small files (a few of them empty, a few of more
// blocks than a file the pool restores whole).
class RestoreRunOfManyFiles : public RestoreRunTest {
 protected:
  void SetUp() override {
    RestoreRunTest::SetUp();
    for (uint32_t n = 0; n < 120; ++n) {
      const size_t size = n % 40 == 0 ? 0 : n % 50 == 7 ? 9 * 4096 + n : 100 + n * 37;
      ASSERT_NO_FATAL_FAILURE(catalogue("f" + std::to_string(n), noise(size, n + 100)));
    }
    catalogued();
  }
};

TEST_F(RestoreRunOfManyFiles, OnThreadsAndInTurnGiveTheSameFiles) {
  for (int threads : {0, 1}) {
    SCOPED_TRACE(threads);
    const std::string destination = dir.file("out" + std::to_string(threads));
    ASSERT_EQ(0, restoreAll(destination, threads)) << ::testing::PrintToString(errorLines());
    for (const auto& [name, bytes] : files) EXPECT_TRUE(readFile(restoredPath(destination, name)) == bytes) << name;
    std::vector<platform::DirEntry> restored;
    ASSERT_TRUE(platform::listDirectory(restoredPath(destination, "src"), restored).ok());
    EXPECT_EQ(files.size(), restored.size());
  }
  std::vector<platform::DirEntry> left;
  (void)platform::listDirectory(s->config.cache, left);  // an absent folder lists nothing
  EXPECT_TRUE(left.empty()) << "files left in the cache: " << left.size();
}

// With empty folders restored, the catalogue's folders without files are
// made below the destination too (beside the files, on the pool), and a
// folder the files need is made once whoever comes first.
TEST_F(RestoreRunOfManyFiles, EmptyFoldersAreMadeBesideTheFiles) {
  const std::string empty = source + "/empty/deeper/";
  ASSERT_EQ(0, execSQLRetry(s->catalogues.fsDB, "INSERT INTO Dirs (dirID,type,path) VALUES (2,0,'" + empty + "');"));
  s->config.restoreemptyfolders = 1;
  for (int threads : {0, 1}) {
    SCOPED_TRACE(threads);
    const std::string destination = dir.file("out" + std::to_string(threads));
    ASSERT_EQ(0, restoreAll(destination, threads)) << ::testing::PrintToString(errorLines());
    EXPECT_TRUE(platform::statPath(restoredPath(destination, "src/empty/deeper")).isDir);
    for (const auto& [name, bytes] : files) EXPECT_TRUE(readFile(restoredPath(destination, name)) == bytes) << name;
    std::vector<platform::DirEntry> restored;
    ASSERT_TRUE(platform::listDirectory(restoredPath(destination, "src"), restored).ok());
    EXPECT_EQ(files.size() + 1, restored.size());
  }
}

// Links of two folders, several in one, each restored with its own name and
// target after the files, on the pool and in turn.
TEST_F(RestoreRunOfManyFiles, EachLinkGetsItsOwnNameAndTarget) {
  ASSERT_EQ(
      0, execSQLRetry(s->catalogues.fsDB, "INSERT INTO Dirs (dirID,type,path) VALUES (3,0,'" + source + "/other/');"));
  const struct {
    int64_t linkID, dirID;
    const char* name;
    const char* target;
  } links[] = {{11, 1, "to-f1", "f1"}, {12, 1, "to-f2", "f2"}, {13, 1, "up", "../src"}, {14, 3, "back", "../f3"}};
  for (const auto& l : links) {
    DBStatement row(s->catalogues.fsDB.db,
                    "INSERT INTO Links (linkID,target,dirID,date,backup_date,type) VALUES (?,?,?,1,1,3);");
    row.bindAll(l.linkID, std::string(l.target), l.dirID);
    ASSERT_EQ(SQLITE_DONE, row.step());
    DBStatement name(s->catalogues.fsDB.db, "INSERT INTO Dirs (dirID,linkID,type,name) VALUES (?,?,2,?);");
    name.bindAll(l.dirID, l.linkID, std::string(l.name));
    ASSERT_EQ(SQLITE_DONE, name.step());
  }
  for (int threads : {0, 1}) {
    SCOPED_TRACE(threads);
    const std::string destination = dir.file("out" + std::to_string(threads));
    const size_t before = sessionLog().size();
    ASSERT_EQ(0, restoreAll(destination, threads)) << ::testing::PrintToString(errorLines());
    const std::string log = sessionLog(before);
    for (const auto& l : links) {
      const std::string at = restoredPath(destination, std::string(l.dirID == 1 ? "src/" : "src/other/") + l.name);
      char text[256] = {};
      ASSERT_GT(::readlink(at.c_str(), text, sizeof text - 1), 0) << at;
      EXPECT_STREQ(l.target, text) << at;
      EXPECT_EQ(1u, restoredLines(log, at)) << at;
    }
    EXPECT_TRUE(readFile(restoredPath(destination, "src/to-f2")) == files.at("src/f2"));
  }
}

// A version is named by its folder's name rows: one without a name row, or
// with an empty name, is passed over (never restored under another name);
// the others each get their own.
TEST_F(RestoreRunOfManyFiles, AVersionWithoutANameIsPassedOver) {
  ASSERT_EQ(0, execSQLRetry(s->catalogues.fsDB, "DELETE FROM Dirs WHERE type=1 AND name='f5';"));
  ASSERT_EQ(0, execSQLRetry(s->catalogues.fsDB, "UPDATE Dirs SET name='' WHERE type=1 AND name='f6';"));
  const std::string destination = dir.file("out");
  ASSERT_EQ(0, restoreAll(destination, 1)) << ::testing::PrintToString(errorLines());
  for (const auto& [name, bytes] : files) {
    if (name == "src/f5" || name == "src/f6") continue;
    EXPECT_TRUE(readFile(restoredPath(destination, name)) == bytes) << name;
  }
  std::vector<platform::DirEntry> restored;
  ASSERT_TRUE(platform::listDirectory(restoredPath(destination, "src"), restored).ok());
  EXPECT_EQ(files.size() - 2, restored.size());
}

// A link takes the place of what stands at its name: a file, a link (a
// second restore) or an empty folder; a folder with content keeps it and
// fails that link alone.
TEST_F(RestoreRunOfManyFiles, ALinkReplacesWhatStandsAtItsNameButAFolderWithContent) {
  const struct {
    int64_t linkID;
    const char* name;
    const char* target;
  } links[] = {{21, "was-file", "f1"}, {22, "was-empty-folder", "f2"}, {23, "was-full-folder", "f3"}};
  for (const auto& l : links) {
    DBStatement row(s->catalogues.fsDB.db,
                    "INSERT INTO Links (linkID,target,dirID,date,backup_date,type) VALUES (?,?,1,1,1,3);");
    row.bindAll(l.linkID, std::string(l.target));
    ASSERT_EQ(SQLITE_DONE, row.step());
    DBStatement name(s->catalogues.fsDB.db, "INSERT INTO Dirs (dirID,linkID,type,name) VALUES (1,?,2,?);");
    name.bindAll(l.linkID, std::string(l.name));
    ASSERT_EQ(SQLITE_DONE, name.step());
  }
  for (int threads : {0, 1}) {
    SCOPED_TRACE(threads);
    const std::string destination = dir.file("out" + std::to_string(threads));
    const std::string full = restoredPath(destination, "src/was-full-folder");
    ASSERT_EQ(0u, createDirectoryPath(full + "/kept"));
    ASSERT_EQ(0u, createDirectoryPath(restoredPath(destination, "src/was-empty-folder")));
    writeFile(restoredPath(destination, "src/was-file"), "old");
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      EXPECT_EQ(1, restoreAll(destination, threads));
      for (const auto& l : links) {
        if (std::string(l.name) == "was-full-folder") continue;
        const std::string at = restoredPath(destination, std::string("src/") + l.name);
        char text[256] = {};
        ASSERT_GT(::readlink(at.c_str(), text, sizeof text - 1), 0) << at;
        EXPECT_STREQ(l.target, text) << at;
      }
      EXPECT_TRUE(platform::statPath(full + "/kept").isDir);
    }
  }
}

// A damaged block fails its own file only, on the pool and in turn; every
// other file is restored and logged, and no temporary file is left.
TEST_F(RestoreRunOfManyFiles, ADamagedBlockFailsOnlyItsFile) {
  const std::string damaged = "src/f57";  // a file of ten blocks
  const std::vector<std::string> objects = objectsOf(damaged);
  ASSERT_GT(objects.size(), 8u);
  std::string stored = readFile(objects[5]);
  stored[stored.size() / 2] ^= 0x5a;
  writeFile(objects[5], stored);
  // A file of one block whose object is missing fails the same way.
  const std::vector<std::string> one = objectsOf("src/f13");
  ASSERT_EQ(1u, one.size());
  ASSERT_TRUE(platform::removeFile(one[0]).ok());
  for (int threads : {1, 0}) {
    SCOPED_TRACE(threads);
    const std::string destination = dir.file("out" + std::to_string(threads));
    const size_t before = sessionLog().size();
    EXPECT_EQ(2, restoreAll(destination, threads));
    // The "restored" lines go to the session log in batches: each file in
    // place has its line once, before the run's summary; a failed one none.
    const std::string log = sessionLog(before);
    const size_t summary = log.find(" files restored, ");
    ASSERT_NE(std::string::npos, summary);
    for (const auto& [name, bytes] : files) {
      const bool failed = name == damaged || name == "src/f13";
      const std::string target = restoredPath(destination, name);
      EXPECT_EQ(!failed, platform::pathExists(target)) << name;
      EXPECT_EQ(failed ? 0u : 1u, restoredLines(log, target)) << name;
      EXPECT_EQ(restoredLines(log, target), restoredLines(log.substr(0, summary), target)) << name;
      if (!failed) {
        EXPECT_TRUE(readFile(target) == bytes) << name;
      }
    }
    std::vector<platform::DirEntry> restored;
    ASSERT_TRUE(platform::listDirectory(restoredPath(destination, "src"), restored).ok());
    EXPECT_EQ(files.size() - 2, restored.size()) << "a temporary file is left";
  }
}

// A write that fails in the middle of a file fails that file only: it is
// not put in place and has no "restored" line; the others are restored.
TEST_F(RestoreRunOfManyFiles, AFailedWriteFailsOnlyItsFile) {
  for (int threads : {0, 1}) {
    SCOPED_TRACE(threads);
    const std::string destination = dir.file("out" + std::to_string(threads));
    const size_t before = sessionLog().size();
    {
      // The second write into an unnamed file being restored ("#<inode>").
      platform::FailNthCall fault(platform::SystemCall::kWrite, 2, EIO, "#");
      EXPECT_EQ(1, restoreAll(destination, threads));
      ASSERT_TRUE(fault.fired());
    }
    const std::string log = sessionLog(before);
    size_t missing = 0;
    for (const auto& [name, bytes] : files) {
      const std::string target = restoredPath(destination, name);
      if (!platform::pathExists(target)) {
        ++missing;
        EXPECT_EQ(0u, restoredLines(log, target)) << name;
        continue;
      }
      EXPECT_TRUE(readFile(target) == bytes) << name;
      EXPECT_EQ(1u, restoredLines(log, target)) << name;
    }
    EXPECT_EQ(1u, missing);
    std::vector<platform::DirEntry> restored;
    ASSERT_TRUE(platform::listDirectory(restoredPath(destination, "src"), restored).ok());
    EXPECT_EQ(files.size() - 1, restored.size()) << "a temporary file is left";
  }
}

// A run large enough for the plan to read the block maps and the digests at
// once (and for the restore threads to plan files themselves): a few files
// backed up, each catalogued again under many names (the same content, as
// deduplicated files share it).
class RestoreRunOfThousands : public RestoreRunTest {
 protected:
  void SetUp() override {
    RestoreRunTest::SetUp();
    const size_t sizes[] = {0, 300, 5000, 9 * 4096 + 11};
    std::vector<std::pair<std::string, int64_t>> originals;
    for (size_t n = 0; n < std::size(sizes); ++n) {
      ASSERT_NO_FATAL_FAILURE(catalogue("f" + std::to_string(n), noise(sizes[n], static_cast<uint32_t>(n + 7))));
      originals.emplace_back("src/f" + std::to_string(n), lastFileID);
    }
    ASSERT_EQ(0, execSQLRetry(s->catalogues.fsDB, "BEGIN;"));
    ASSERT_NO_FATAL_FAILURE(copyAll(originals));
    ASSERT_EQ(0, execSQLRetry(s->catalogues.fsDB, "COMMIT;"));
    catalogued();
  }

  // Catalogues each original again under names c0, c1, ... in turn.
  void copyAll(const std::vector<std::pair<std::string, int64_t>>& originals) {
    DBStatement file(s->catalogues.fsDB.db,
                     "INSERT INTO Files (fileID,dirID,inodeID,sumID,bytes,date,backup_date,efs_encrypted,permission,"
                     "shareBytes,ver) SELECT ?1,dirID,inodeID,sumID,bytes,date,backup_date,efs_encrypted,permission,"
                     "shareBytes,ver FROM Files WHERE fileID=?2;");
    DBStatement name(s->catalogues.fsDB.db, "INSERT INTO Dirs (dirID,fileID,type,name) VALUES (1,?,1,?);");
    for (size_t n = 0; n < kFilesForARestorePlanIndex + 100; ++n) {
      const auto& [original, fileID] = originals[n % originals.size()];
      const std::string leaf = "c" + std::to_string(n);
      const int64_t copy = ++lastFileID;
      file.reset();
      file.bindAll(copy, fileID);
      ASSERT_EQ(SQLITE_DONE, file.step());
      name.reset();
      name.bindAll(copy, leaf);
      ASSERT_EQ(SQLITE_DONE, name.step());
      files["src/" + leaf] = files[original];
      copies[leaf] = copy;
    }
  }

  std::map<std::string, int64_t> copies;  // leaf -> fileID
};

// Whichever thread plans a file, each comes back whole or not at all: a
// version whose Sums row is missing, or names a digest its blocks do not
// give, or whose block map lacks a Blocks row (asked of the vault database
// then) fails alone; every other file is restored with its bytes.
TEST_F(RestoreRunOfThousands, EachFileIsPlannedAndCheckedOnce) {
  ASSERT_NO_FATAL_FAILURE(catalogue("unmapped", noise(6000, 99)));
  const std::vector<std::string> objects = objectsOf("src/unmapped");
  ASSERT_EQ(2u, objects.size());
  catalogued();
  const std::string noRow = "src/c7", otherDigest = "src/c10", unmapped = "src/unmapped";
  for (const std::string& sql :
       {"UPDATE Files SET sumID=987654 WHERE fileID=" + std::to_string(copies.at("c7")) + ";",
        std::string("INSERT INTO Sums (sumID,i1,i2,i3,i4) VALUES (876543,1,2,3,4);"),
        "UPDATE Files SET sumID=876543 WHERE fileID=" + std::to_string(copies.at("c10")) + ";"})
    ASSERT_EQ(0, execSQLRetry(s->catalogues.fsDB, sql)) << sql;
  ASSERT_EQ(0, execSQLRetry(s->catalogues.vaultDB[0],
                            "DELETE FROM Blocks WHERE blockID=(SELECT blockID FROM Inodes WHERE inodeID=" +
                                std::to_string(inodes.at(unmapped)) + " AND blocknum=1);"));
  for (int threads : {1, 0}) {
    SCOPED_TRACE(threads);
    const std::string destination = dir.file("out" + std::to_string(threads));
    EXPECT_EQ(3, restoreAll(destination, threads));
    size_t restored = 0;
    for (const auto& [name, bytes] : files) {
      const std::string target = restoredPath(destination, name);
      const bool failed = name == noRow || name == otherDigest || name == unmapped;
      EXPECT_EQ(!failed, platform::pathExists(target)) << name;
      if (!failed && platform::pathExists(target)) {
        ++restored;
        EXPECT_TRUE(readFile(target) == bytes) << name;
      }
    }
    EXPECT_EQ(files.size() - 3, restored);
    std::vector<platform::DirEntry> listed;
    ASSERT_TRUE(platform::listDirectory(restoredPath(destination, "src"), listed).ok());
    EXPECT_EQ(files.size() - 3, listed.size()) << "a temporary file is left";
  }
}

TEST_F(RestoreThreads, AnEmptyVersionGivesAnEmptyFile) {
  VersionToRestore v = versionOf("empty", "");
  writeFile(v.target, "longer content that must go");
  ASSERT_EQ(0, restore(v));
  EXPECT_EQ("", readFile(v.target));
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// A restore of many files reads the block maps at once; every version plans
// as the databases plan it file by file, the damaged ones included (a hole,
// a block without its row, a block number twice, no map at all).
TEST_F(RestoreThreads, BlockMapsReadAtOncePlanAsTheQueriesDo) {
  std::vector<VersionToRestore> versions;
  for (int i = 0; i < 6; ++i)
    versions.push_back(versionOf("v" + std::to_string(i), noise(20000 + 3000 * static_cast<size_t>(i), 30 + i), 4096));
  sqlite3* db = s->catalogues.vaultDB[0].db;
  const auto run = [&](const std::string& sql) { ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), 0, 0, 0)) << sql; };
  const auto id = [](int64_t v) { return std::to_string(v); };
  run("DELETE FROM Inodes WHERE inodeID=" + id(versions[1].inodeID) + " AND blocknum=2;");
  run("DELETE FROM Blocks WHERE blockID=(SELECT blockID FROM Inodes WHERE inodeID=" + id(versions[2].inodeID) +
      " AND blocknum=1);");
  run("INSERT INTO Inodes (inodeID,blockID,blocknum) VALUES (" + id(versions[3].inodeID) + ",12345,0);");
  run("DELETE FROM Inodes WHERE inodeID=" + id(versions[4].inodeID) + ";");
  const std::vector<int> order = restoreSlotOrder(*s);
  const RestorePlanIndexPtr index = loadRestorePlanIndex(s->catalogues, order, 5000);
  ASSERT_NE(nullptr, index);
  EXPECT_EQ(nullptr, loadRestorePlanIndex(s->catalogues, order, 10));  // a small restore asks file by file
  for (size_t i = 0; i < versions.size(); ++i) {
    SCOPED_TRACE("version " + std::to_string(i));
    int slotAsked = -2, slotIndexed = -2;
    std::vector<BlockFetch> asked, indexed;
    const int rcAsked = planVersionBlocks(*s, order, versions[i], slotAsked, asked);
    const int rcIndexed = planVersionBlocks(*s, order, versions[i], slotIndexed, indexed, index.get());
    EXPECT_EQ(rcAsked, rcIndexed);
    EXPECT_EQ(slotAsked, slotIndexed);
    ASSERT_EQ(asked.size(), indexed.size());
    for (size_t j = 0; j < asked.size(); ++j) {
      EXPECT_EQ(asked[j].blockID, indexed[j].blockID);
      EXPECT_TRUE(asked[j].digest == indexed[j].digest);
      EXPECT_EQ(asked[j].source, indexed[j].source);
    }
    // Version 3 has a row of another cut after its map, which was written
    // whole first: that map is planned.
    EXPECT_EQ(i == 0 || i == 3 || i == 5, rcIndexed == 0);
  }
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// Runners that work side by side each have a share of the pool: the shares
// never overlap and never number a thread beyond the pool, and each share's
// threads carry only its own numbers, the calling thread the first.
TEST_F(RestoreThreads, SharesOfThePoolNeverOverlap) {
  const struct {
    size_t threads, runners;
  } splits[] = {{28, 4}, {10, 4}, {3, 4}, {2, 4}, {1, 4}, {32, 3}, {5, 1}, {7, 0}};
  for (const auto& c : splits) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.runners) + " runners");
    const std::vector<RestorePoolShare> shares = splitRestorePool(c.threads, c.runners);
    EXPECT_EQ(std::min(c.threads, c.runners), shares.size());
    size_t next = 0;
    for (const RestorePoolShare& share : shares) {
      EXPECT_EQ(next, static_cast<size_t>(share.firstThread));
      EXPECT_GE(share.threads, 1u);
      next += share.threads;
    }
    EXPECT_LE(next, c.threads);
  }

  s->config.threads = 1;
  const std::vector<RestorePoolShare> shares = splitRestorePool(9, 3);
  std::mutex lock;
  std::map<int, std::set<std::thread::id>> users;  // thread number -> the system threads that used it
  std::vector<std::thread> runners;
  for (const RestorePoolShare& share : shares) {
    runners.emplace_back([&, share] {
      const std::thread::id caller = std::this_thread::get_id();
      // Each thread of the share holds its first job until all have one.
      std::latch allIn(static_cast<std::ptrdiff_t>(share.threads));
      runOnRestoreThreads(*s, 300, share, [&](size_t, int thread) {
        EXPECT_GE(thread, share.firstThread);
        EXPECT_LT(thread, share.firstThread + static_cast<int>(share.threads));
        if (std::this_thread::get_id() == caller) {
          EXPECT_EQ(share.firstThread, thread);
        }
        bool first = false;
        {
          std::lock_guard<std::mutex> g(lock);
          first = users[thread].insert(std::this_thread::get_id()).second;
        }
        if (first) allIn.arrive_and_wait();
      });
    });
  }
  for (std::thread& t : runners) t.join();
  EXPECT_EQ(9u, users.size());
  for (const auto& [thread, ids] : users) EXPECT_EQ(1u, ids.size()) << "thread number " << thread << " shared";
}

// The run's figures as the progress rows see them: the closing ones, and a
// stop asked for when a large version starts joining its blocks.
struct RunFigures {
  std::mutex lock;
  RestoreCounters closing;
  bool closed = false;
  bool stopAtAssembling = false;
};

RunFigures& runFigures() {
  static RunFigures figures;
  return figures;
}

void recordRunFigures(Settings& settings, const RestoreProgress& p) {
  RunFigures& f = runFigures();
  std::lock_guard<std::mutex> g(f.lock);
  if (p.force) {
    f.closing = *p.counters;
    f.closed = true;
  }
  if (f.stopAtAssembling && std::string_view(p.stage) == "assembling") settings.run.cancelFlag.store(1);
}

// Large versions at once: 12 of 10 .. 98 blocks, more than the runners that
// restore them side by side can have taken before a stop, among a few small
// files.
class RestoreRunOfLargeVersions : public RestoreRunTest {
 protected:
  static constexpr size_t kLarge = 12, kSmall = 5;
  // At most this many large versions are restored side by side by one set of
  // runners. A second set joins once the small files are done.
  static constexpr uint64_t kRunners = 4;

  void SetUp() override {
    RestoreRunTest::SetUp();
    for (uint32_t n = 0; n < kLarge; ++n)
      ASSERT_NO_FATAL_FAILURE(catalogue("large" + std::to_string(n), noise((10 + 8 * n) * 4096 + 131 * n, 500 + n)));
    for (uint32_t n = 0; n < kSmall; ++n)
      ASSERT_NO_FATAL_FAILURE(catalogue("small" + std::to_string(n), noise(3000 + 17 * n, 600 + n)));
    catalogued();
    {
      std::lock_guard<std::mutex> g(runFigures().lock);
      runFigures().closed = false;
      runFigures().stopAtAssembling = false;
    }
    s->run.sinks.restoreProgress = recordRunFigures;
  }

  RestoreCounters closingFigures() {
    std::lock_guard<std::mutex> g(runFigures().lock);
    EXPECT_TRUE(runFigures().closed);
    return runFigures().closing;
  }

  // Every file but the failed ones restored byte for byte, nothing else
  // beside them, and no block file left in the cache.
  void expectRestored(const std::string& destination, const std::set<std::string>& failed) {
    for (const auto& [name, bytes] : files) {
      const bool restored = failed.count(name) == 0;
      EXPECT_EQ(restored, platform::pathExists(restoredPath(destination, name))) << name;
      if (restored) {
        EXPECT_TRUE(readFile(restoredPath(destination, name)) == bytes) << name;
      }
    }
    std::vector<platform::DirEntry> beside;
    ASSERT_TRUE(platform::listDirectory(restoredPath(destination, "src"), beside).ok());
    EXPECT_EQ(files.size() - failed.size(), beside.size()) << "a temporary file is left";
    std::vector<platform::DirEntry> left;
    (void)platform::listDirectory(s->config.cache, left);  // an absent folder lists nothing
    EXPECT_TRUE(left.empty()) << "files left in the cache: " << left.size();
  }

  uint64_t storedBytesOf(const std::string& name) {
    uint64_t bytes = 0;
    for (const std::string& object : objectsOf(name)) bytes += readFile(object).size();
    return bytes;
  }
};

TEST_F(RestoreRunOfLargeVersions, SideBySideAndInTurnGiveTheSameFilesAndFigures) {
  uint64_t bytes = 0, stored = 0;
  for (const auto& [name, content] : files) {
    bytes += content.size();
    stored += storedBytesOf(name);
  }
  ASSERT_GT(objectsOf("src/large0").size(), 8u) << "not a large version";
  for (int threads : {1, 0}) {
    SCOPED_TRACE(threads);
    const std::string destination = dir.file("out" + std::to_string(threads));
    ASSERT_EQ(0, restoreAll(destination, threads)) << ::testing::PrintToString(errorLines());
    expectRestored(destination, {});
    const RestoreCounters figures = closingFigures();
    EXPECT_EQ(files.size(), figures.number);
    EXPECT_EQ(files.size(), figures.totalCount);
    EXPECT_EQ(bytes, figures.bytesRestored);
    EXPECT_EQ(stored, figures.transferred);
    EXPECT_EQ(0u, figures.errors);
  }
}

// The object whose open fails, set before the table is in force.
std::string g_unreadableObject;

int openAllButOne(const char* path, int flags, mode_t mode) {
  if (g_unreadableObject == path) {
    errno = EIO;
    return -1;
  }
  return platform::realSystemCalls().open(path, flags, mode);
}

// A block that cannot be read fails its own large version only; the ones
// restored beside it are whole.
TEST_F(RestoreRunOfLargeVersions, AnUnreadableBlockFailsOnlyItsVersion) {
  const std::string failing = "src/large3";
  const std::vector<std::string> objects = objectsOf(failing);
  g_unreadableObject = objects[objects.size() / 2];
  platform::SystemCalls table = platform::realSystemCalls();
  table.open = openAllButOne;
  platform::SystemCallsOverride unreadable(table);
  for (int threads : {1, 0}) {
    SCOPED_TRACE(threads);
    const std::string destination = dir.file("out" + std::to_string(threads));
    EXPECT_EQ(1, restoreAll(destination, threads));
    expectRestored(destination, {failing});
    const RestoreCounters figures = closingFigures();
    EXPECT_EQ(files.size(), figures.number);
    EXPECT_EQ(1u, figures.errors);
  }
}

// A stop while the first large versions are joined ends the taking of new
// ones: the run fails, and what it restored is whole.
TEST_F(RestoreRunOfLargeVersions, AStopEndsTheTakingOfLargeVersions) {
  {
    std::lock_guard<std::mutex> g(runFigures().lock);
    runFigures().stopAtAssembling = true;
  }
  const std::string destination = dir.file("out");
  EXPECT_NE(0, restoreAll(destination, 1));
  s->run.cancelFlag.store(0);
  const RestoreCounters figures = closingFigures();
  // Until the first version joins a block, each runner of either set has taken
  // one version at most; after the stop none takes another.
  static_assert(kLarge > 2 * kRunners, "too few large versions to see a stop");
  EXPECT_LE(figures.number, kSmall + 2 * kRunners) << "large versions taken after the stop";
  for (const auto& [name, bytes] : files) {
    if (platform::pathExists(restoredPath(destination, name))) {
      EXPECT_TRUE(readFile(restoredPath(destination, name)) == bytes) << name;
    }
  }
  std::vector<platform::DirEntry> beside;
  ASSERT_TRUE(platform::listDirectory(restoredPath(destination, "src"), beside).ok());
  for (const auto& e : beside) EXPECT_EQ(std::string::npos, e.name.find(".tmp-")) << e.name;
  std::vector<platform::DirEntry> left;
  (void)platform::listDirectory(s->config.cache, left);  // an absent folder lists nothing
  EXPECT_TRUE(left.empty()) << "files left in the cache: " << left.size();
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// The block objects' folder and the thread that fetches a version on its own
// share; that thread holds its first block object until another thread
// (a helper of the board) has opened one, so every helped run is seen
// helped.
struct HeldShare {
  std::mutex lock;
  std::condition_variable helped;
  std::string objects;
  std::thread::id shareThread;
  bool helperOpened = false;
};

HeldShare& heldShare() {
  static HeldShare held;
  return held;
}

int openHeldForAHelper(const char* path, int flags, mode_t mode) {
  HeldShare& h = heldShare();
  if (std::string_view(path).starts_with(h.objects)) {
    std::unique_lock<std::mutex> g(h.lock);
    if (std::this_thread::get_id() != h.shareThread) {
      h.helperOpened = true;
      h.helped.notify_all();
    } else {
      h.helped.wait(g, [&] { return h.helperOpened; });
    }
  }
  return platform::realSystemCalls().open(path, flags, mode);
}

// A version whose blocks the board's helpers fetch beside its own share:
// the blocks still reach the file in order and each is checked, so the
// bytes come back whole, and a damaged block fails the version with the
// target as it was, however the blocks were shared out.
TEST_F(RestoreThreads, HelpedVersionsComeBackWholeOrNotAtAll) {
  const struct {
    const char* name;
    size_t damaged;  // the block spoiled; none past the last
  } cases[] = {{"whole", SIZE_MAX}, {"first block damaged", 0}, {"a later block damaged", 40}};
  s->config.threads = 1;
  initRestoreThreads(*s);
  uint32_t seed = 70;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = noise(60 * 4096 + 99, seed++);
    VersionToRestore v = versionOf(c.name, bytes, 4096);
    int slot = -1;
    std::vector<BlockFetch> blocks;
    ASSERT_EQ(0, planVersionBlocks(*s, restoreSlotOrder(*s), v, slot, blocks));
    ASSERT_GT(blocks.size(), c.damaged == SIZE_MAX ? 8u : c.damaged);
    if (c.damaged != SIZE_MAX) {
      std::string stored = readFile(blocks[c.damaged].source);
      stored[stored.size() / 2] ^= 0x5a;
      writeFile(blocks[c.damaged].source, stored);
    }
    writeFile(v.target, "what was there before");
    {
      std::lock_guard<std::mutex> g(heldShare().lock);
      heldShare().objects = objectFolder();
      heldShare().helperOpened = false;
    }
    platform::SystemCalls table = platform::realSystemCalls();
    table.open = openHeldForAHelper;
    platform::SystemCallsOverride held(table);
    RestoreHelpBoard board;
    std::atomic<bool> done{false};
    int rc = -100;
    std::thread share([&] {
      {
        std::lock_guard<std::mutex> g(heldShare().lock);
        heldShare().shareThread = std::this_thread::get_id();
      }
      RestoreCounters counters;
      double seconds = 0;
      rc = restorePlannedFileOnThreads(*s, v, slot, blocks, RestorePoolShare{1, 0}, counters, seconds, &board);
      done.store(true);
    });
    while (!done.load()) board.help(*s, 1);  // the version may not be open yet
    share.join();
    EXPECT_TRUE(heldShare().helperOpened);
    if (c.damaged == SIZE_MAX) {
      EXPECT_EQ(0, rc) << ::testing::PrintToString(errorLines());
      EXPECT_TRUE(readFile(v.target) == bytes);
    } else {
      EXPECT_EQ(kRestoreBlockFailed, rc);
      EXPECT_EQ("what was there before", readFile(v.target));
    }
  }
}

}  // namespace
}  // namespace vorn
