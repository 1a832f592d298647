// One version brought back from the local vault in this process: on restore
// threads and on the calling thread with the same bytes, and the failures
// that must leave the target as it was (a damaged block, a catalogue size or
// digest the blocks do not give). Then whole runs of many files (restoreFiles)
// on the pool and in turn, and one damaged block among them.
#include <gtest/gtest.h>

#include <cerrno>

#include "engine/foundation/catalogue/db_statement.h"
#include "engine/runs/restore_run.h"
#include "engine/runs/restore_plan_index.h"
#include "engine/runs/restore_threads.h"
#include "engine/runs/version_fetch.h"
#include "platform/fault_seam.h"
#include "runs/dedup_fixture.h"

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
      s->threads = threads;
      v.target = dir.file(std::string("restored-") + c.name + std::to_string(threads));
      ASSERT_EQ(0, restore(v)) << ::testing::PrintToString(errorLines());
      EXPECT_TRUE(readFile(v.target) == bytes);
    }
  }
  std::vector<platform::DirEntry> left;
  platform::listDirectory(s->cache, left);
  EXPECT_TRUE(left.empty()) << "block files left in the cache: " << left.size();
}

// Each failure ends the version with an error and the target as it was.
TEST_F(RestoreThreads, AFailedVersionLeavesTheTargetAsItWas) {
  struct Case {
    const char* name;
    std::function<void(VersionToRestore&)> spoil;
    int result;
  };
  const std::vector<Case> cases = {
      {"DamagedBlock",
       [&](VersionToRestore& v) {
         std::vector<int64_t> blocks;
         ASSERT_EQ(0, getInodeBlocksFromVDB(*s, v.inodeID, blocks, 0));
         DigestWords words{};
         ASSERT_EQ(0, getBlockIDSumFromVDB(*s, words, blocks[1], 0));
         const std::string object = objectPath(wordsToDigest(words));
         std::string stored = readFile(object);
         stored[stored.size() / 2] ^= 0x5a;
         writeFile(object, stored);
       },
       0},
      {"CatalogueSizeShorterThanTheBlocks", [](VersionToRestore& v) { v.bytes -= 1; }, kRestoreMismatch},
      {"CatalogueDigestOfAnotherContent", [](VersionToRestore& v) { v.digest[0] ^= 1; }, kRestoreMismatch},
  };
  uint32_t seed = 8;
  for (int threads : {1, 0}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " threads " + std::to_string(threads));
      s->threads = threads;
      const std::string name = std::string(c.name) + std::to_string(threads);
      // Contents of their own: a damaged block must not be shared.
      VersionToRestore v = versionOf(name, noise(3 * kMiB + seed, seed));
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
      platform::listDirectory(dir.path(), beside);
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

// A catalogue of many small files (a few of them empty, a few of more
// blocks than a file the pool restores whole) in one folder of the test;
// each file's name -> bytes.
class RestoreRunOfManyFiles : public RestoreThreads {
 protected:
  void SetUp() override {
    source = dir.file("src");
    ASSERT_EQ(0u, platform::makeDirectory(source, 0755));
    ASSERT_EQ(0, execSQLRetry(s->fsDB, "INSERT INTO Dirs (dirID,type,path) VALUES (1,0,'" + source + "/');"));
    for (uint32_t n = 0; n < 120; ++n) {
      const size_t size = n % 40 == 0 ? 0 : n % 50 == 7 ? 9 * 4096 + n : 100 + n * 37;
      const std::string name = "src/f" + std::to_string(n);
      files[name] = noise(size, n + 100);
      auto list = backup(name, files[name], 4096);
      ASSERT_EQ(0, list->result) << name;
      DBStatement row(s->fsDB.db, "INSERT INTO Dirs (dirID,fileID,type,name) VALUES (1,?,1,?);");
      row.bindAll(lastFileID, "f" + std::to_string(n));
      ASSERT_EQ(SQLITE_DONE, row.step());
      inodes[name] = list->inodeID;
    }
    ASSERT_EQ(0, execSQLRetry(s->fsDB, "UPDATE Files SET ver=1;"));
  }

  // Restores every file below destination; the number of failures.
  int restoreAll(const std::string& destination, int threads) {
    s->threads = threads;
    RestoreRequest request;
    request.destination = destination + "/";
    request.selections.push_back({"", 1});
    return restoreFiles(*s, request, "date", true);
  }

  std::string restoredPath(const std::string& destination, const std::string& name) {
    return destination + dir.file(name);
  }

  std::string source;
  std::map<std::string, std::string> files;
  std::map<std::string, int64_t> inodes;
};

TEST_F(RestoreRunOfManyFiles, OnThreadsAndInTurnGiveTheSameFiles) {
  for (int threads : {0, 1}) {
    SCOPED_TRACE(threads);
    const std::string destination = dir.file("out" + std::to_string(threads));
    ASSERT_EQ(0, restoreAll(destination, threads)) << ::testing::PrintToString(errorLines());
    for (const auto& [name, bytes] : files) EXPECT_TRUE(readFile(restoredPath(destination, name)) == bytes) << name;
    std::vector<platform::DirEntry> restored;
    ASSERT_EQ(0u, platform::listDirectory(restoredPath(destination, "src"), restored));
    EXPECT_EQ(files.size(), restored.size());
  }
  std::vector<platform::DirEntry> left;
  platform::listDirectory(s->cache, left);
  EXPECT_TRUE(left.empty()) << "files left in the cache: " << left.size();
}

// A damaged block fails its own file only, on the pool and in turn; every
// other file is restored and no temporary file is left.
TEST_F(RestoreRunOfManyFiles, ADamagedBlockFailsOnlyItsFile) {
  const std::string damaged = "src/f57";  // a file of ten blocks
  std::vector<int64_t> blocks;
  ASSERT_EQ(0, getInodeBlocksFromVDB(*s, inodes.at(damaged), blocks, 0));
  ASSERT_GT(blocks.size(), 8u);
  DigestWords words{};
  ASSERT_EQ(0, getBlockIDSumFromVDB(*s, words, blocks[5], 0));
  const std::string object = objectPath(wordsToDigest(words));
  std::string stored = readFile(object);
  stored[stored.size() / 2] ^= 0x5a;
  writeFile(object, stored);
  // A file of one block whose object is missing fails the same way.
  std::vector<int64_t> one;
  ASSERT_EQ(0, getInodeBlocksFromVDB(*s, inodes.at("src/f13"), one, 0));
  ASSERT_EQ(0, getBlockIDSumFromVDB(*s, words, one[0], 0));
  ASSERT_EQ(0u, platform::removeFile(objectPath(wordsToDigest(words))));
  for (int threads : {1, 0}) {
    SCOPED_TRACE(threads);
    const std::string destination = dir.file("out" + std::to_string(threads));
    EXPECT_EQ(2, restoreAll(destination, threads));
    for (const auto& [name, bytes] : files) {
      const bool failed = name == damaged || name == "src/f13";
      EXPECT_EQ(!failed, platform::pathExists(restoredPath(destination, name))) << name;
      if (!failed) {
        EXPECT_TRUE(readFile(restoredPath(destination, name)) == bytes) << name;
      }
    }
    std::vector<platform::DirEntry> restored;
    ASSERT_EQ(0u, platform::listDirectory(restoredPath(destination, "src"), restored));
    EXPECT_EQ(files.size() - 2, restored.size()) << "a temporary file is left";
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
  sqlite3* db = s->vaultDB[0].db;
  const auto run = [&](const std::string& sql) { ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), 0, 0, 0)) << sql; };
  const auto id = [](int64_t v) { return std::to_string(v); };
  run("DELETE FROM Inodes WHERE inodeID=" + id(versions[1].inodeID) + " AND blocknum=2;");
  run("DELETE FROM Blocks WHERE blockID=(SELECT blockID FROM Inodes WHERE inodeID=" + id(versions[2].inodeID) +
      " AND blocknum=1);");
  run("INSERT INTO Inodes (inodeID,blockID,blocknum) VALUES (" + id(versions[3].inodeID) + ",12345,0);");
  run("DELETE FROM Inodes WHERE inodeID=" + id(versions[4].inodeID) + ";");
  const std::vector<int> order = restoreSlotOrder(*s);
  const RestorePlanIndexPtr index = loadRestorePlanIndex(*s, order, 5000);
  ASSERT_NE(nullptr, index);
  EXPECT_EQ(nullptr, loadRestorePlanIndex(*s, order, 10));  // a small restore asks file by file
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
    EXPECT_EQ(i == 0 || i == 5, rcIndexed == 0);
  }
}

}  // namespace
}  // namespace vorn
