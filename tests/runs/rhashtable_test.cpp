// The block table: pairs, weak hits confirmed by the digest, growth without
// losing pairs within the memory bound, the load from a vault database, and
// the claims that keep one new block from being stored twice.
#include "engine/runs/rhashtable.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/catalogue/vault_db.h"
#include "engine/runs/rolling_checksum.h"
#include "runs/dedup_fixture.h"

namespace vorn {
namespace {

using test::idOf;

int64_t rhOf(const std::string& bytes) {
  return windowChecksum(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}
const uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

class RHashTest : public ::testing::Test {
 protected:
  std::unique_ptr<RHashTable> t = rhashtab_create();
  Settings s;
};

TEST_F(RHashTest, APairIsHeldOnce) {
  EXPECT_EQ(0, rhashtab_insert(*t, 42, 7));
  EXPECT_EQ(0, rhashtab_insert(*t, 42, 7));
  EXPECT_EQ(1u, rhashtab_stats(*t).entries);
  EXPECT_TRUE(rhashtab_find(*t, 42, 7));
  EXPECT_FALSE(rhashtab_find(*t, 42, 8));
  EXPECT_FALSE(rhashtab_find(*t, 43, 7));
  EXPECT_EQ(87, rhashtab_insert(*t, kNoChecksum, 7));
}

TEST_F(RHashTest, AWeakHitNeedsTheDigest) {
  const std::string x = test::noise(5000, 1);
  ASSERT_EQ(0, rhashtab_insert(*t, rhOf(x), 999));
  int64_t id = -1;
  bool computed = false;
  EXPECT_FALSE(rhashtab_match(*t, rhOf(x), bytesOf(x), x.size(), id, nullptr, &computed));
  EXPECT_TRUE(computed);
  EXPECT_EQ(0, id);

  // Same checksum, two blocks: the window matches the one of its digest.
  ASSERT_EQ(0, rhashtab_insert(*t, rhOf(x), idOf(x)));
  Digest d;
  EXPECT_TRUE(rhashtab_match(*t, rhOf(x), bytesOf(x), x.size(), id, &d, &computed));
  EXPECT_EQ(idOf(x), id);
  EXPECT_EQ(test::digestOf(x), d);

  // {1,2,1} and {2,0,2} have the same checksum and different bytes.
  const std::string a("\1\2\1", 3), b("\2\0\2", 3);
  ASSERT_EQ(rhOf(a), rhOf(b));
  ASSERT_EQ(0, rhashtab_insert(*t, rhOf(a), idOf(a)));
  EXPECT_FALSE(rhashtab_match(*t, rhOf(b), bytesOf(b), b.size(), id));
  EXPECT_TRUE(rhashtab_match(*t, rhOf(a), bytesOf(a), a.size(), id));

  // A checksum without any pair computes no digest.
  EXPECT_FALSE(rhashtab_match(*t, rhOf(x) + 1, bytesOf(x), x.size(), id, nullptr, &computed));
  EXPECT_FALSE(computed);
}

TEST_F(RHashTest, GrowsWithoutLosingPairsWithinTheMemoryBound) {
  std::mt19937_64 rng(5);
  std::vector<std::pair<int64_t, int64_t>> pairs;
  for (int i = 0; i < 300000; ++i) {
    // Checksums of 1 MiB windows: s1 near 2^27, s2 anything.
    const int64_t rh = static_cast<int64_t>((rng() & 0xFFFFFFFF00000000ULL) | (133000000 + rng() % 600000));
    pairs.emplace_back(rh, static_cast<int64_t>(rng()));
    ASSERT_EQ(0, rhashtab_insert(*t, pairs.back().first, pairs.back().second));
    if (i % 25000 == 24999) {
      EXPECT_LE(rhashtab_stats(*t).bytesPerBlock, 32.0) << i + 1 << " blocks";
    }
  }
  const RHashView view = rhashtab_view(*t);
  for (const auto& [rh, id] : pairs) {
    ASSERT_TRUE(rhashtab_filter(view).mayContain(rh));
    ASSERT_TRUE(rhashtab_find(*t, rh, id));
  }
  EXPECT_EQ(pairs.size(), rhashtab_stats(*t).entries);
}

TEST_F(RHashTest, LoadsTheBlocksWithAChecksum) {
  test::TempDir dir;
  ASSERT_EQ(0, openVaultDB(dir.file("vault0000.db"), s.vaultDB[0], 3, false));
  const DigestWords w{1, 2, 3, 4};
  ASSERT_EQ(0, insertBlockInVDB(s, w, 11, 100, 50, 0));
  ASSERT_EQ(0, insertBlockInVDB(s, w, 12, kNoChecksum, 50, 0));
  ASSERT_EQ(0, insertBlockInVDB(s, w, 13, 300, 50, 0));
  EXPECT_EQ(0, rhashtab_load(s, 0, *t));
  EXPECT_TRUE(rhashtab_find(*t, 100, 11));
  EXPECT_TRUE(rhashtab_find(*t, 300, 13));
  EXPECT_EQ(2u, rhashtab_stats(*t).entries);
  EXPECT_EQ(0, rhashtab_load(s, 5, *t));  // a closed database adds nothing
  closeAllDBs(s);
}

TEST_F(RHashTest, ClaimsKeepANewBlockFromBeingStoredTwice) {
  int first = 0, second = 0;
  EXPECT_EQ(BlockClaim::kClaimed, rhashtab_claim(s, *t, 5, 50, &first));
  EXPECT_EQ(BlockClaim::kOwnPending, rhashtab_claim(s, *t, 5, 50, &first));

  // Another owner waits for the outcome: stored, it refers to the block.
  BlockClaim seen = BlockClaim::kClaimed;
  std::thread waiter([&] { seen = rhashtab_claim(s, *t, 5, 50, &second); });
  EXPECT_EQ(0, rhashtab_publish(*t, 5, 50));
  waiter.join();
  EXPECT_EQ(BlockClaim::kStored, seen);

  // Given up, the block falls to the waiter to store.
  EXPECT_EQ(BlockClaim::kClaimed, rhashtab_claim(s, *t, 6, 60, &first));
  std::thread other([&] { seen = rhashtab_claim(s, *t, 6, 60, &second); });
  rhashtab_release(*t, 60);
  other.join();
  EXPECT_EQ(BlockClaim::kClaimed, seen);
  EXPECT_FALSE(rhashtab_find(*t, 6, 60));

  // The flags end a wait.
  s.run.cancelFlag = 1;
  EXPECT_EQ(BlockClaim::kStopped, rhashtab_claim(s, *t, 6, 60, &first));
}

}  // namespace
}  // namespace vorn
