// A vault that refuses one block: the files holding that block fail, nothing
// of them is recorded, and no file refers to the block; files that only
// share other blocks with them are unaffected. On the calling thread and on
// transfer threads.
#include "engine/runs/backup/block_store.h"

#include <gtest/gtest.h>

#include "engine/runs/backup/rolling_checksum.h"
#include "engine/vaults/slots/vault_slots.h"
#include "engine/runs/backup/dedup_fixture.h"

namespace vorn {
namespace {

using test::DedupTest;
using test::digestOf;
using test::idOf;
using test::noise;

constexpr uint32_t kBlock = 64 * 1024;

class RefusedBlockTest : public DedupTest, public ::testing::WithParamInterface<int> {};

TEST_P(RefusedBlockTest, FilesWithTheBlockFailAndNoneRefersToIt) {
  const std::string x = noise(kBlock, 21), y = noise(kBlock, 22), z = noise(kBlock, 23);
  // A folder where the object of x would go: the vault cannot store it.
  ASSERT_TRUE(platform::makeDirectory(objectPath(digestOf(x))).ok());

  auto a = backup("a", y + x, kBlock, GetParam());
  auto b = backup("b", x + z, kBlock, GetParam());
  auto c = backup("c", y + z, kBlock, GetParam());

  EXPECT_NE(0, a->result);
  EXPECT_NE(0, b->result);
  ASSERT_EQ(0, c->result);
  for (int64_t fileID : {1, 2}) EXPECT_EQ(0, filesRow(fileID).first) << fileID;
  EXPECT_EQ(0, inodeRows(idOf(y + x)));
  EXPECT_EQ(0, inodeRows(idOf(x + z)));
  EXPECT_EQ(0, count(s->catalogues.vaultDB[0], "SELECT count(*) FROM Inodes WHERE blockID=?;", idOf(x)));
  EXPECT_EQ(0, blockRows(idOf(x)));
  EXPECT_FALSE(rhashtab_find(*table, windowChecksum(reinterpret_cast<const uint8_t*>(x.data()), x.size()), idOf(x)));

  // y was stored by a, so c refers to it.
  ASSERT_EQ(2u, c->entries.size());
  EXPECT_EQ(1, c->entries[0].reference);
  EXPECT_EQ(idOf(y), c->entries[0].blockID);
  EXPECT_EQ(y + z, restore(idOf(y + z)));

  size_t refusals = 0;
  for (const auto& line : errorLines()) refusals += line.rfind("LOCAL: could not store block", 0) == 0;
  EXPECT_EQ(2u, refusals);
}

INSTANTIATE_TEST_SUITE_P(Threads, RefusedBlockTest, ::testing::Values(0, 3));

TEST_F(DedupTest, NoVaultInUseStoresNothing) {
  vaults = VaultsInUse{};
  auto list = backup("f", noise(100, 24), kBlock);
  EXPECT_NE(0, list->result);
  EXPECT_EQ(0, filesRow(lastFileID).first);
  EXPECT_EQ(0u, objectsInVault());
}

TEST_F(DedupTest, SlotsOfANewBlock) {
  s->config.rindices = 0b101;  // slots 1 and 3
  s->config.rflags[1] = s->config.rflags[3] = 1;
  s->config.rmethod[1] = VDB_S3;
  s->config.rmethod[3] = VDB_FTP;  // stores nothing: never in use
  vaults = vaultsInUseFor(*s);
  EXPECT_EQ((VaultsInUse{1, 1, 0, 0, 0, 0, 0, 0}), vaults);
  s->config.localfirst = 0;
  EXPECT_TRUE(blockGoesToSlot(*s, vaults, 0));
  EXPECT_TRUE(blockGoesToSlot(*s, vaults, 1));
  s->config.localfirst = 1;
  EXPECT_TRUE(blockGoesToSlot(*s, vaults, 0));
  EXPECT_FALSE(blockGoesToSlot(*s, vaults, 1));
  s->config.dolocal = 0;
  vaults = vaultsInUseFor(*s);
  EXPECT_FALSE(blockGoesToSlot(*s, vaults, 0));
  EXPECT_TRUE(blockGoesToSlot(*s, vaults, 1));
}

// A block put to several remote slots that fail: the result is the first
// slot's failure, never a sum (-1 + -1 would read as -2, -1 + 50 as 49). The
// S3 slots have no account, so they fail with -1 before any request.
TEST_F(DedupTest, FailedPutsKeepTheFirstFailure) {
  struct Case {
    uint16_t slot1, slot2;
    int result;
  };
  const Case cases[] = {
      {VDB_S3, VDB_S3, -1},
      {VDB_S3, VDB_FTP, -1},
      {VDB_FTP, VDB_WINSVC, VAULT_RC_UNSUPPORTED},
  };
  s->config.localfirst = 0;
  for (const Case& c : cases) {
    s->config.rmethod[1] = c.slot1;
    s->config.rmethod[2] = c.slot2;
    const VaultsInUse twoRemotes{1, 1, 1, 0, 0, 0, 0, 0};
    EXPECT_EQ(c.result, uploadBlockToVaults(*s, twoRemotes, 0, dir.file("block.enc"), "block", "block"))
        << c.slot1 << " " << c.slot2;
  }
}

}  // namespace
}  // namespace vorn
