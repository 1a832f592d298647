// The block and content queries of the vault databases.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <latch>
#include <memory>
#include <thread>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/config/settings.h"
#include "engine/foundation/catalogue/vault_db.h"
#include "engine/foundation/db_test_support.h"

namespace vorn {
namespace {

using test::DBLogCapture;
using test::sqliteCLI;
using test::TempDir;

// Each test gets a fresh database in a folder of its own, opened as slot 2 of the record's
// catalogues. The calls under test name that slot by number, so other slots serve as ones that are
// not open.
class VaultDB : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file(vaultDBFileName(2, 5));
    ASSERT_EQ(openVaultDB(path, s->catalogues.vaultDB[2], 3, true), 0);
  }
  void TearDown() override { closeAllDBs(s->catalogues); }
  // Writes the row with plain SQL, so tests can record maps with holes, repeats or conflicting
  // numbers in any order they need.
  void addInode(int64_t inode, int64_t block, int64_t number) {
    std::string sql = "INSERT INTO Inodes VALUES (" + std::to_string(inode) + "," + std::to_string(block) + "," +
                      std::to_string(number) + ");";
    ASSERT_EQ(execSQLRetry(s->catalogues.vaultDB[2], sql), 0);
  }
  int64_t blockRows() {
    std::string out = sqliteCLI(path, "SELECT count(*) FROM Blocks;");
    return std::stoll(out);
  }
  // Declared before the settings so that it is destroyed after them; TearDown has closed the
  // database by then.
  TempDir dir;
  std::unique_ptr<Settings> s = std::make_unique<Settings>();
  std::string path;
};

TEST_F(VaultDB, FileNameHasSlotAndMethod) {
  EXPECT_EQ(vaultDBFileName(0, 0), "vault0000.db");
  EXPECT_EQ(vaultDBFileName(7, 12), "vault0712.db");
}

TEST_F(VaultDB, BlockInsertedOnceKeepsItsWordsAndDefaultRh) {
  Digest d{};
  // The differing bytes expose a swapped order, and those near 0xF0 have their top bit set, which
  // must survive SQLite's signed integers.
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(0xF0 - i);
  DigestWords words = digestToWords(d);
  int64_t id = digestToID64(d);
  ASSERT_EQ(insertBlockInVDB(s->catalogues, words, id, 77, 1234, 2), 0);
  // The insert reports success for a known id but discards the new words and numbers. The checks
  // below find the first call's 1234 bytes and rh of 77.
  ASSERT_EQ(insertBlockInVDB(s->catalogues, DigestWords{9, 9, 9, 9}, id, 5, 1, 2), 0);  // present: unchanged
  EXPECT_EQ(blockRows(), 1);
  DigestWords back{};
  ASSERT_EQ(getBlockIDSumFromVDB(s->catalogues, back, id, 2), 0);
  EXPECT_EQ(back, words);
  EXPECT_EQ(digestToHex(wordsToDigest(back)), digestToHex(d));
  EXPECT_EQ(sqliteCLI(path, "SELECT bytes, rh FROM Blocks;"), "1234|77\n");
  // Leaves out rh on purpose, so the table itself must supply -1.
  ASSERT_EQ(execSQLRetry(s->catalogues.vaultDB[2], "INSERT INTO Blocks (blockID) VALUES (5);"), 0);
  EXPECT_EQ(sqliteCLI(path, "SELECT rh FROM Blocks WHERE blockID=5;"), "-1\n");
}

TEST_F(VaultDB, AbsentBlockIsOneWithoutALine) {
  DBLogCapture log;
  // Starts with non-zero words to show that a miss clears them.
  DigestWords words{1, 2, 3, 4};
  EXPECT_EQ(getBlockIDSumFromVDB(s->catalogues, words, 99, 2), 1);
  EXPECT_EQ(words, (DigestWords{0, 0, 0, 0}));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(VaultDB, SlotNotOpenAnswersWithAQueryError) {
  DBLogCapture log;
  DigestWords words{};
  int found = 7;
  std::vector<int64_t> blocks{1};
  // The return value of 1 is the same as for an absent block; only the logged line tells them
  // apart. SQL code 21 is SQLITE_MISUSE, and each of the four calls must log it once, including
  // the one with slot -1.
  EXPECT_EQ(getBlockIDSumFromVDB(s->catalogues, words, 1, 4), 1);
  EXPECT_EQ(isInodeInVDB(s->catalogues, 1, found, 4), 1);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(getInodeBlocksFromVDB(s->catalogues, 1, blocks, 9), 1);
  EXPECT_TRUE(blocks.empty());
  EXPECT_EQ(insertBlockInVDB(s->catalogues, words, 1, -1, 1, -1), 1);
  EXPECT_EQ(log.countStartingWith("1 Internal error (SQL 21 - "), 4u);
}

TEST_F(VaultDB, EightThreadsInsertingOneBlockLeaveOneRow) {
  // Once on the shared connection of the slot, once with a connection per
  // thread (as a second engine thread pool or process would).
  for (bool ownConnections : {false, true}) {
    ASSERT_EQ(execSQLRetry(s->catalogues.vaultDB[2], "DELETE FROM Blocks;"), 0);
    std::vector<std::unique_ptr<Settings>> own;
    for (int t = 0; t < 8 && ownConnections; ++t) {
      own.push_back(std::make_unique<Settings>());
      ASSERT_EQ(openVaultDB(path, own.back()->catalogues.vaultDB[2], 3, true), 0);
    }
    // Holds the threads until all eight are ready, so that their inserts of the same ids overlap
    // as much as possible.
    std::latch go(8);
    std::vector<int> results(8, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        Settings& target = ownConnections ? *own[static_cast<size_t>(t)] : *s;
        go.arrive_and_wait();
        for (int64_t b = 1; b <= 50; ++b) {
          int rc = insertBlockInVDB(target.catalogues, DigestWords{b, b, b, b}, b, -1, 100, 2);
          // Keeps a thread's first positive code, so a later success cannot hide a failure. Each
          // thread writes its own element and needs no lock.
          if (results[static_cast<size_t>(t)] <= 0) results[static_cast<size_t>(t)] = rc;
        }
      });
    // The threads must have finished before their connections are closed.
    for (auto& th : threads) th.join();
    for (auto& o : own) closeAllDBs(o->catalogues);
    EXPECT_EQ(results, std::vector<int>(8, 0));
    // The 8 x 50 = 400 inserts must leave 50 rows, and the equal distinct count shows that no id
    // was stored twice.
    EXPECT_EQ(sqliteCLI(path, "SELECT count(*), count(DISTINCT blockID) FROM Blocks;"), "50|50\n")
        << "own connections " << ownConnections;
  }
}

struct InodeCase {
  const char* name;
  std::vector<std::pair<int64_t, int64_t>> rows;  // (block id, block number)
  int result;
  std::vector<int64_t> blocks;
  bool firstCut = false;  // taken from a map of two cuts (a warning)
};

TEST_F(VaultDB, InodeBlocksInOrderAndHolesAreErrors) {
  // Write order matters only when one number has two different blocks. The map then ends where the
  // first cut does: 10, 20, 30 is followed by block 11 for number 1, so those three are the map
  // and block 31 is ignored. A first cut that does not begin at number 0 gives an error.
  const InodeCase cases[] = {
      {"in order", {{30, 2}, {10, 0}, {20, 1}}, 0, {10, 20, 30}},
      {"repeated rows", {{10, 0}, {10, 0}, {20, 1}}, 0, {10, 20}},
      {"one block used twice", {{10, 0}, {10, 1}}, 0, {10, 10}},
      {"no rows", {}, 0, {}},
      {"hole in the middle", {{10, 0}, {30, 2}}, 1, {}},
      {"numbered from 1", {{10, 1}, {20, 2}}, 1, {}},
      // Rows of a second cut recorded over a first one: the cut written
      // first, whole, is the map; without one the map is an error.
      {"two blocks for one number", {{10, 0}, {11, 0}, {20, 1}}, 0, {10}, true},
      {"a second cut over the first", {{10, 0}, {20, 1}, {30, 2}, {11, 1}, {31, 3}}, 0, {10, 20, 30}, true},
      {"two blocks for one number, none first", {{10, 1}, {11, 1}, {20, 0}}, 1, {}},
  };
  int64_t inode = 1000;
  for (const InodeCase& c : cases) {
    // All cases share one table, so each takes a new inode to keep earlier rows out of its map.
    ++inode;
    for (auto [block, number] : c.rows) addInode(inode, block, number);
    DBLogCapture log;
    // The 42 shows that the list is cleared even when the map is refused.
    std::vector<int64_t> blocks{42};
    EXPECT_EQ(getInodeBlocksFromVDB(s->catalogues, inode, blocks, 2), c.result) << c.name;
    EXPECT_EQ(blocks, c.blocks) << c.name;
    EXPECT_EQ(log.countStartingWith("2 Internal error: block number"), c.result ? 1u : 0u) << c.name;
    EXPECT_EQ(log.countStartingWith("3 block number"), c.firstCut ? 1u : 0u) << c.name;
    int found = -1;
    // Asks only whether rows exist, so an inode with a broken map is still found.
    EXPECT_EQ(isInodeInVDB(s->catalogues, inode, found, 2), 0);
    EXPECT_EQ(found, c.rows.empty() ? 0 : 1) << c.name;
  }
}

}  // namespace
}  // namespace vorn
