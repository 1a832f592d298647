// The block table: pairs, weak hits confirmed by the digest, growth without
// losing pairs within the memory bound, lookups and searches that find
// exactly what a plain set of the pairs holds (the filter's bands by s1 and
// its spill never hide a pair), the load from a vault database, and the
// claims that keep one new block from being stored twice.
#include "engine/runs/backup/rhashtable.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/catalogue/vault_db.h"
#include "engine/runs/backup/rolling_checksum.h"
#include "engine/runs/backup/window_search.h"
#include "engine/runs/backup/dedup_fixture.h"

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

int64_t checksumOf(uint32_t s1, uint32_t s2) { return static_cast<int64_t>(uint64_t{s1} | (uint64_t{s2} << 32)); }

// Sets of pairs as the filter meets them: none; many blocks of one checksum
// and checksums that share s1 or s2 (too few for bands); blocks of like
// data (s1 close together, as the bands are cut) with outliers far from
// them; and blocks added after the bands were built, within them and
// outside them.
struct PairCase {
  const char* name;
  std::vector<std::pair<int64_t, int64_t>> (*pairs)();
  bool banded;
};
const PairCase kPairCases[] = {
    {"none", [] { return std::vector<std::pair<int64_t, int64_t>>{}; }, false},
    {"collisions",
     [] {
       std::vector<std::pair<int64_t, int64_t>> p;
       for (int64_t id = 1; id <= 20; ++id) p.emplace_back(checksumOf(1000, 77), id);
       for (uint32_t v = 0; v < 50; ++v) {
         p.emplace_back(checksumOf(5000, v), 100 + v);
         p.emplace_back(checksumOf(5000 + v, 9), 200 + v);
       }
       return p;
     },
     false},
    {"like data with outliers",
     [] {
       std::mt19937_64 rng(11);
       std::vector<std::pair<int64_t, int64_t>> p;
       for (int i = 0; i < 400000; ++i)
         p.emplace_back(checksumOf(133393440 + static_cast<uint32_t>(rng() % 600000), static_cast<uint32_t>(rng())),
                        static_cast<int64_t>(rng()));
       for (uint32_t s1 : {0u, 1u, 700u, 4000000u, 0x7FFFFFFFu, 0xFFFFFFFEu})
         p.emplace_back(checksumOf(s1, static_cast<uint32_t>(rng())), static_cast<int64_t>(rng()));
       return p;
     },
     true},
    {"wide spread, then growth",
     [] {
       std::mt19937_64 rng(12);
       std::vector<std::pair<int64_t, int64_t>> p;
       for (int i = 0; i < 600000; ++i) {
         // Twice as many blocks after bands were built, part of them beyond
         // every band built so far.
         const uint32_t s1 = i < 300000 ? static_cast<uint32_t>(rng() % 100000000) : static_cast<uint32_t>(rng());
         p.emplace_back(checksumOf(s1, static_cast<uint32_t>(rng())), static_cast<int64_t>(rng()));
       }
       return p;
     },
     true},
};

TEST_F(RHashTest, FindsExactlyWhatAPlainSetHolds) {
  for (const PairCase& c : kPairCases) {
    SCOPED_TRACE(c.name);
    auto table = rhashtab_create();
    std::set<std::pair<int64_t, int64_t>> plain;
    for (const auto& [rh, id] : c.pairs()) {
      ASSERT_EQ(0, rhashtab_insert(*table, rh, id));
      plain.emplace(rh, id);
    }
    EXPECT_EQ(plain.size(), rhashtab_stats(*table).entries);
    const RHashFilterView filter = rhashtab_filter(rhashtab_view(*table));
    EXPECT_EQ(c.banded, filter.bandCount > 0);
    size_t wrong = 0;
    for (const auto& [rh, id] : plain) {
      wrong += !filter.mayContain(rh) || !rhashtab_find(*table, rh, id);
      // Neighbours in s1 and in s2, and another id of the same checksum.
      for (const int64_t other : {rh + 1, rh - 1, rh + (int64_t{1} << 32), rh - (int64_t{1} << 32)})
        if (other != kNoChecksum) wrong += rhashtab_find(*table, other, id) != (plain.count({other, id}) > 0);
      wrong += rhashtab_find(*table, rh, id + 1) != (plain.count({rh, id + 1}) > 0);
    }
    EXPECT_EQ(0u, wrong);
  }
}

// The first stored window of a load, as a scan that digests every window
// finds it, against the search's.
size_t firstStoredWindow(const std::string& data, size_t length, const std::set<int64_t>& ids) {
  for (size_t i = 1; i + length <= data.size(); ++i)
    if (ids.count(idOf(data.substr(i, length)))) return i;
  return data.size() - length + 1;
}

TEST_F(RHashTest, TheSearchFindsTheFirstStoredWindow) {
  constexpr size_t kLength = 512;
  const std::string data = test::noise(64 * 1024, 3);
  const size_t positions = data.size() - kLength + 1;
  const auto windowAt = [&](size_t i) { return data.substr(i, kLength); };
  struct Case {
    const char* name;
    std::vector<size_t> stored;   // windows stored as blocks
    std::vector<size_t> impostors;  // their checksums stored with another block's id
    int crowd;                    // blocks of random checksums beside them (banded from 400,000)
  };
  const Case cases[] = {
      {"nothing stored", {}, {}, 0},
      {"one window", {40000}, {}, 0},
      {"the first of several", {50000, 9000, 30001}, {}, 0},
      {"a checksum stored for other bytes is passed", {20000}, {100, 5000}, 0},
      {"among many blocks", {61234}, {777}, 400000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = rhashtab_create();
    std::mt19937_64 rng(9);
    // The crowd's s1 lies where the windows' does (byte sums of 512 bytes).
    for (int i = 0; i < c.crowd; ++i)
      ASSERT_EQ(0, rhashtab_insert(*table, checksumOf(55000 + static_cast<uint32_t>(rng() % 20000),
                                                      static_cast<uint32_t>(rng())),
                                   static_cast<int64_t>(rng())));
    std::set<int64_t> ids;
    for (size_t at : c.stored) {
      ASSERT_EQ(0, rhashtab_insert(*table, rhOf(windowAt(at)), idOf(windowAt(at))));
      ids.insert(idOf(windowAt(at)));
    }
    for (size_t at : c.impostors) ASSERT_EQ(0, rhashtab_insert(*table, rhOf(windowAt(at)), 12345));
    EXPECT_EQ(c.crowd > 0, rhashtab_filter(rhashtab_view(*table)).bandCount > 0);
    WindowMatch match;
    ASSERT_EQ(0, searchWindows(s, *table, rhashtab_view(*table), bytesOf(data), positions, kLength,
                               rhOf(windowAt(0)), match));
    const size_t expected = firstStoredWindow(data, kLength, ids);
    EXPECT_EQ(expected, match.position);
    if (expected < positions) {
      EXPECT_EQ(idOf(windowAt(expected)), match.blockID);
      EXPECT_EQ(rhOf(windowAt(expected)), match.rh);
    }
  }
}

TEST_F(RHashTest, LoadsTheBlocksWithAChecksum) {
  test::TempDir dir;
  ASSERT_EQ(0, openVaultDB(dir.file("vault0000.db"), s.catalogues.vaultDB[0], 3, false));
  const DigestWords w{1, 2, 3, 4};
  ASSERT_EQ(0, insertBlockInVDB(s.catalogues, w, 11, 100, 50, 0));
  ASSERT_EQ(0, insertBlockInVDB(s.catalogues, w, 12, kNoChecksum, 50, 0));
  ASSERT_EQ(0, insertBlockInVDB(s.catalogues, w, 13, 300, 50, 0));
  EXPECT_EQ(0, rhashtab_load(s, 0, *t));
  EXPECT_TRUE(rhashtab_find(*t, 100, 11));
  EXPECT_TRUE(rhashtab_find(*t, 300, 13));
  EXPECT_EQ(2u, rhashtab_stats(*t).entries);
  EXPECT_EQ(0, rhashtab_load(s, 5, *t));  // a closed database adds nothing
  closeAllDBs(s.catalogues);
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
