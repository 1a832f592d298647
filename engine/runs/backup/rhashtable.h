// The rolling-hash block table: the blocks the de-duplication may refer to
// instead of storing them again, as pairs of a block's weak checksum (rh) and
// its block id (the 64-bit fold of its SHA-256 digest). One table per backup
// run, loaded from the hash vault's database and shared by every worker.
//
// The search looks a window up at every byte of new data, and nearly every
// lookup misses, so a miss must cost next to nothing:
//  - a bit filter on the checksum (three bits of one 64-bit word, 19 to 24
//    bits per block) turns away all but a few positions in a thousand
//    without a lock or a second random memory access;
//  - the pairs themselves lie in an open-addressing array (16 bytes a pair,
//    57% to 85% full) that readers probe without a lock as well.
// The filter's words lie in the order of s1 (the checksum's low half, the
// byte sum of the window), which moves by a byte's difference from one
// position to the next: the words a search reads in a stretch of data lie
// close together and stay in the cache, where words chosen by s2 alone would
// make every position a read from main memory once the table outgrows the
// cache. A filter of fewer than 256 Ki blocks fits a core's cache as it is
// and has no bands.
// Writers (inserts, growth) take the table's write lock. Growth builds new
// arrays and swaps them in; a search keeps the arrays it started a buffer
// load with (a view), so it may miss a block inserted meanwhile, never find
// a wrong one. A weak hit is confirmed by the SHA-256 digest of the window,
// so a checksum collision never makes a false reference.
//
// Memory per stored block stays at or below 32 bytes: at most 28.2 for the
// pairs and 3.6 for the filter (rhashtab_stats).
//
// Claims: a block that a worker is storing is claimed by it. Another worker
// that finds the same new block waits for the outcome instead of storing it a
// second time; the block enters the table only once it is stored in every
// vault in use (rhashtab_publish), and a failed store gives it up
// (rhashtab_release), after which a waiter stores it itself.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/foundation/keys/digests.h"
#include "engine/foundation/config/settings.h"

namespace vorn {

// No checksum ever equals -1 (s1 of a range of at most 16 MiB stays far below
// 2^32 - 1): it marks an empty place in the table, as it marks a stored block
// without a checksum in the vault databases.
constexpr int64_t kNoChecksum = -1;

// The lock-free front of the table as a search reads it: three bits of one
// 64-bit word per checksum.
//
// The words are split into bands by s1: band i holds the checksums whose
// s1 >> shift is first + i, in the words starts[i] .. starts[i+1] - 1 (at
// least one; as many as its blocks need when the filter was built). Within
// its band a checksum's word is chosen by s2 (its high bits spread over the
// band's words). A checksum outside every band (a block added later, or one
// of the few outliers the bands leave out) has its word in the spill words,
// chosen by s2 alone. The three bits come from the low bits of s1 and s2
// through a fixed table of masks (one load in place of three shifts). Words
// are only ever OR-ed into, so a reader sees a block as soon as its bits
// are set. This read path is the one part of the table in the header: the
// rolling search asks it at every byte and must have it inlined.
struct RHashFilterView {
  const std::atomic<uint64_t>* words = nullptr;  // the bands' words
  const uint32_t* starts = nullptr;              // bandCount + 1 word indexes
  uint32_t shift = 0, first = 0, bandCount = 0;
  const std::atomic<uint64_t>* spill = nullptr;  // spillCount words
  uint64_t spillCount = 0;

  static constexpr size_t kMaskCount = 1024;
  static const std::array<uint64_t, kMaskCount> kMasks;  // three bits each

  static uint64_t bitsOf(uint32_t s1, uint32_t s2) { return kMasks[(s1 ^ s2) & (kMaskCount - 1)]; }
  static uint64_t wordOf(uint32_t s2, uint64_t wordCount) { return (uint64_t{s2} * wordCount) >> 32; }
  const std::atomic<uint64_t>* wordFor(uint32_t s1, uint32_t s2) const {
    const uint32_t band = (s1 >> shift) - first;  // wraps above bandCount below the first band
    if (band < bandCount) {
      const uint32_t begin = starts[band];
      return words + begin + wordOf(s2, starts[band + 1] - begin);
    }
    return spill + wordOf(s2, spillCount);
  }
  bool mayContain(uint32_t s1, uint32_t s2) const {
    const uint64_t bits = bitsOf(s1, s2);
    return (wordFor(s1, s2)->load(std::memory_order_relaxed) & bits) == bits;
  }
  bool mayContain(int64_t rh) const {
    return mayContain(static_cast<uint32_t>(rh), static_cast<uint32_t>(static_cast<uint64_t>(rh) >> 32));
  }
};

// What a search reads: the table's arrays as they were when the view was
// taken, kept alive by the view.
struct RHashArrays;
using RHashView = std::shared_ptr<const RHashArrays>;

// The table itself: its locks, arrays, claims and counters belong to
// rhashtable.cpp and are reached only through the functions below.
struct RHashTableState;
struct RHashTable {
  RHashTable();
  ~RHashTable();
  RHashTable(const RHashTable&) = delete;
  RHashTable& operator=(const RHashTable&) = delete;

  std::unique_ptr<RHashTableState> state;
};

struct RHashStats {
  uint64_t entries = 0, capacity = 0, collisions = 0, probes = 0;
  uint64_t tableBytes = 0, filterBytes = 0;
  double bytesPerBlock = 0;  // (tableBytes + filterBytes) / entries
};

// A new empty table, or null when it cannot be allocated.
std::unique_ptr<RHashTable> rhashtab_create();
// Frees the table (null is ignored). No search may still use it.
void rhashtab_free(std::unique_ptr<RHashTable>& table);
// Makes room for that many pairs in all, so a load does not regrow the
// arrays. 0 or 8 (no memory).
[[nodiscard]] int rhashtab_reserve(RHashTable& table, uint64_t pairs);

// Adds the pair unless it is present (then 0 and nothing changes). 0, or 8
// when the arrays cannot grow (logged), 87 for the checksum -1.
[[nodiscard]] int rhashtab_insert(RHashTable& table, int64_t rh, int64_t blockID);
// Is the exact pair present?
bool rhashtab_find(const RHashTable& table, int64_t rh, int64_t blockID);

// The arrays as they are now.
RHashView rhashtab_view(const RHashTable& table);
// The filter of a view, valid while the view is held.
RHashFilterView rhashtab_filter(const RHashView& view);

// Does a stored block have this checksum and the digest of these bytes? The
// digest is computed only when some pair has the checksum, at most once; it
// is given back through digest (with *computed set) so the caller need not
// compute it again. blockID is the matched block's id (0 when none).
bool rhashtab_match(RHashTable& table, const RHashView& view, int64_t rh, const uint8_t* bytes, size_t length,
                    int64_t& blockID, Digest* digest = nullptr, bool* computed = nullptr);
// The same on the arrays as they are now.
bool rhashtab_match(RHashTable& table, int64_t rh, const uint8_t* bytes, size_t length, int64_t& blockID,
                    Digest* digest = nullptr, bool* computed = nullptr);

// Fills the table from the Blocks rows (with a checksum) of a slot's vault
// database. 0, or the insert error that stopped it; a closed database or a
// failed query leaves what was loaded (logged at Debug).
[[nodiscard]] int rhashtab_load(Settings& settings, int slot, RHashTable& table);

RHashStats rhashtab_stats(const RHashTable& table);

enum class BlockClaim {
  kStored,      // the table holds the block: refer to it
  kOwnPending,  // the same owner is storing it already: refer to it
  kClaimed,     // the caller must store it, then publish or release
  kStopped,     // the cancel or fatal flag ended the wait
};

// Claims a new block for storing, waiting while another owner stores it.
BlockClaim rhashtab_claim(const Settings& settings, RHashTable& table, int64_t rh, int64_t blockID,
                          const void* owner);
// The claimed block is stored in every vault in use: it enters the table and
// the claim ends. 0 or the insert's error (the claim ends all the same).
[[nodiscard]] int rhashtab_publish(RHashTable& table, int64_t rh, int64_t blockID);
// The claimed block could not be stored: the claim ends, the table is left.
void rhashtab_release(RHashTable& table, int64_t blockID);

}  // namespace vorn
