#include "engine/runs/backup/rhashtable.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/config/stop_request.h"
#include "engine/foundation/log/logger.h"
#include "platform/errors.h"
#include "platform/host/large_memory.h"

namespace vorn {

// The filter's words, owned: the search reads them through RHashFilterView.
// Built from every pair at once (buildFilter), with room for more in the
// spill until the next build.
struct RHashFilter {
  RHashFilter() = default;
  RHashFilter(const RHashFilter&) = delete;
  RHashFilter& operator=(const RHashFilter&) = delete;
  ~RHashFilter() {
    platform::freeLarge(words, wordCount * sizeof(uint64_t));
    platform::freeLarge(spill, spillCount * sizeof(uint64_t));
  }

  std::atomic<uint64_t>* words = nullptr;  // wordCount words, zero at first (platform/host/large_memory.h)
  uint64_t wordCount = 0;
  std::vector<uint32_t> starts;  // the bands' first words, and the word count last; empty without bands
  uint32_t shift = 0, first = 0;
  std::atomic<uint64_t>* spill = nullptr;
  uint64_t spillCount = 0;
  // Written under the table's write lock.
  uint64_t spillRoom = 0;  // the blocks the spill was sized for
  uint64_t spilled = 0;    // the blocks added to it
  uint64_t buildAt = 0;    // the pair count at which the filter is built again

  RHashFilterView view() const {
    const uint32_t bands = starts.empty() ? 0 : static_cast<uint32_t>(starts.size() - 1);
    return RHashFilterView{words, starts.data(), shift, first, bands, spill, spillCount};
  }
  bool mayContain(int64_t rh) const { return view().mayContain(rh); }
  void add(int64_t rh) {
    const uint32_t s1 = static_cast<uint32_t>(rh), s2 = static_cast<uint32_t>(static_cast<uint64_t>(rh) >> 32);
    // The view's words are this filter's own, which it may write.
    auto* word = const_cast<std::atomic<uint64_t>*>(view().wordFor(s1, s2));
    if (word >= spill && word < spill + spillCount) ++spilled;
    word->fetch_or(RHashFilterView::bitsOf(s1, s2), std::memory_order_relaxed);
  }
};

// The pairs: cell 2i holds the checksum of place i (kNoChecksum when empty),
// cell 2i+1 its block id. A writer stores the id before the checksum.
struct RHashSlots {
  RHashSlots() = default;
  RHashSlots(const RHashSlots&) = delete;
  RHashSlots& operator=(const RHashSlots&) = delete;
  ~RHashSlots() { platform::freeLarge(cells, 2 * capacity * sizeof(int64_t)); }

  uint64_t capacity = 0;
  std::atomic<int64_t>* cells = nullptr;  // 2 x capacity cells
};

struct RHashArrays {
  std::shared_ptr<RHashSlots> slots;
  std::shared_ptr<RHashFilter> filter;
};

struct RHashTableState {
  std::mutex writeLock;  // inserts and growth
  uint64_t count = 0;    // pairs held (under writeLock)
  RHashArrays arrays;    // the current arrays (written under writeLock)
  mutable std::mutex viewLock;
  RHashView view;  // a copy of arrays for readers (under viewLock)

  std::atomic<uint64_t> entries{0};     // successful inserts
  std::atomic<uint64_t> collisions{0};  // inserts whose home place was taken
  std::atomic<uint64_t> probes{0};      // pairs compared by lookups past the filter

  // Blocks being stored: block id -> the owner (a block list) storing it,
  // and what those waiting for the claim to end wait on, made when the
  // first of them comes. Files of one content are often cut side by side,
  // on several workers: each waits on its block's own condition, and the
  // end of a claim wakes only the threads waiting for that block.
  struct ClaimWaits {
    std::condition_variable ended;
  };
  struct Claim {
    const void* owner = nullptr;
    std::shared_ptr<ClaimWaits> waits;
  };
  std::mutex claimLock;
  std::unordered_map<int64_t, Claim> claims;
};

namespace {

constexpr uint64_t kMinSlots = 1024;
constexpr uint64_t kMinFilterWords = 1024;  // 8 KiB
constexpr uint64_t kMaxFilterWords = uint64_t{1} << 28;
constexpr double kMaxLoad = 0.85;
constexpr double kReserveLoad = 0.75;
constexpr uint64_t kFilterBitsPerBlock = 24;
// The bands leave out the lowest and the highest 1/1024 of the checksums'
// s1 (a few small or unusual blocks would otherwise stretch every band), and
// there is a band for at most one block in 64 (at 1 to 20 s1 values a band,
// for blocks of like data: a search stays within a few kilobytes of words
// for hundreds of positions).
constexpr uint64_t kOutlierShare = 1024;
// Below this many blocks the whole filter fits in a core's second-level
// cache (3/4 MiB) and is cheaper read without bands: no bands are built.
constexpr uint64_t kBandedBlocks = 256 * 1024;
constexpr uint64_t kBlocksPerBand = 64;
constexpr uint64_t kMinBands = 64;
constexpr auto kClaimPoll = std::chrono::milliseconds(10);

uint64_t homeOf(int64_t rh, uint64_t capacity) {
  uint64_t x = static_cast<uint64_t>(rh);
  x = (x ^ (x >> 29)) * 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 32;
  return static_cast<uint64_t>((static_cast<unsigned __int128>(x) * capacity) >> 64);
}

uint64_t nextPlace(uint64_t i, uint64_t capacity) { return i + 1 == capacity ? 0 : i + 1; }

// Visits the ids of one checksum in probe order until visit returns true or
// an empty place ends the run. The number of pairs compared is returned.
template <class Visit>
uint64_t probe(const RHashSlots& slots, int64_t rh, Visit visit) {
  uint64_t compared = 0;
  for (uint64_t i = homeOf(rh, slots.capacity);; i = nextPlace(i, slots.capacity)) {
    const int64_t r = slots.cells[2 * i].load(std::memory_order_acquire);
    if (r == kNoChecksum) break;
    ++compared;
    if (r == rh && visit(slots.cells[2 * i + 1].load(std::memory_order_relaxed))) break;
  }
  return compared;
}

bool contains(const RHashSlots& slots, int64_t rh, int64_t blockID) {
  bool found = false;
  probe(slots, rh, [&](int64_t id) { return found = id == blockID; });
  return found;
}

// Places a pair known to be absent; the array has room. True when the home
// place was taken.
bool place(RHashSlots& slots, int64_t rh, int64_t blockID) {
  const uint64_t home = homeOf(rh, slots.capacity);
  for (uint64_t i = home;; i = nextPlace(i, slots.capacity)) {
    if (slots.cells[2 * i].load(std::memory_order_relaxed) == kNoChecksum) {
      slots.cells[2 * i + 1].store(blockID, std::memory_order_relaxed);
      slots.cells[2 * i].store(rh, std::memory_order_release);
      return i != home;
    }
  }
}

template <class Each>
void forEachPair(const RHashSlots& slots, Each each) {
  for (uint64_t i = 0; i < slots.capacity; ++i) {
    const int64_t rh = slots.cells[2 * i].load(std::memory_order_relaxed);
    if (rh != kNoChecksum) each(rh, slots.cells[2 * i + 1].load(std::memory_order_relaxed));
  }
}

// Arrays of atomics in large zero-filled memory: an atomic of a lock-free
// integer has the integer's layout, so the zero bytes are zero values.
template <class T>
std::atomic<T>* largeAtomics(uint64_t count) {
  static_assert(std::atomic<T>::is_always_lock_free && sizeof(std::atomic<T>) == sizeof(T));
  void* p = platform::allocateLarge(count * sizeof(T));
  if (!p) throw std::bad_alloc();
  auto* a = static_cast<std::atomic<T>*>(p);
  for (uint64_t i = 0; i < count; ++i) new (a + i) std::atomic<T>(0);
  return a;
}

std::shared_ptr<RHashSlots> makeSlots(uint64_t capacity) {
  auto s = std::make_shared<RHashSlots>();
  s->cells = largeAtomics<int64_t>(2 * capacity);
  s->capacity = capacity;
  for (uint64_t i = 0; i < capacity; ++i) s->cells[2 * i].store(kNoChecksum, std::memory_order_relaxed);
  return s;
}

uint64_t filterWords(uint64_t blocks) {
  return std::clamp(blocks * kFilterBitsPerBlock / 64 + 1, kMinFilterWords, kMaxFilterWords);
}

// The bands for these s1 values (reordered): shift, first band and the
// count of each band's blocks; none for no values.
struct Bands {
  uint32_t shift = 0, first = 0;
  std::vector<uint32_t> blocks;
};
Bands bandsOf(std::vector<uint32_t>& s1s) {
  Bands b;
  if (s1s.empty()) return b;
  const size_t cut = s1s.size() / kOutlierShare;
  std::nth_element(s1s.begin(), s1s.begin() + static_cast<std::ptrdiff_t>(cut), s1s.end());
  const uint32_t low = s1s[cut];
  std::nth_element(s1s.begin(), s1s.end() - 1 - static_cast<std::ptrdiff_t>(cut), s1s.end());
  const uint32_t high = s1s[s1s.size() - 1 - cut];
  const uint64_t most = std::max<uint64_t>(kMinBands, s1s.size() / kBlocksPerBand);
  while (b.shift < 31 && (high >> b.shift) - (low >> b.shift) + uint64_t{1} > most) ++b.shift;
  b.first = low >> b.shift;
  b.blocks.assign((high >> b.shift) - b.first + size_t{1}, 0);
  for (uint32_t s1 : s1s) {
    const uint32_t band = (s1 >> b.shift) - b.first;
    if (band < b.blocks.size()) ++b.blocks[band];
  }
  return b;
}

// A filter of every pair in slots, built again at `room` more pairs, or
// when the spill holds `spillRoom` blocks besides those the bands leave out.
std::shared_ptr<RHashFilter> buildFilter(const RHashSlots* slots, uint64_t count, uint64_t room, uint64_t spillRoom) {
  auto f = std::make_shared<RHashFilter>();
  std::vector<uint32_t> s1s;
  s1s.reserve(count);
  if (slots) forEachPair(*slots, [&](int64_t rh, int64_t) { s1s.push_back(static_cast<uint32_t>(rh)); });
  Bands bands;
  if (count >= kBandedBlocks) bands = bandsOf(s1s);
  uint64_t words = 0, banded = 0;
  f->starts.reserve(bands.blocks.size() + 1);
  for (uint32_t blocks : bands.blocks) {
    f->starts.push_back(static_cast<uint32_t>(words));
    words += std::max<uint64_t>(1, (blocks * kFilterBitsPerBlock + 63) / 64);
    banded += blocks;
  }
  if (words > kMaxFilterWords) {  // beyond any real vault: no bands
    f->starts.clear();
    words = banded = 0;
  }
  if (!f->starts.empty()) {
    f->starts.push_back(static_cast<uint32_t>(words));
    f->shift = bands.shift;
    f->first = bands.first;
    f->words = largeAtomics<uint64_t>(words);
    f->wordCount = words;
  }
  f->spillRoom = s1s.size() - banded + spillRoom;
  f->spillCount = filterWords(f->spillRoom);
  f->spill = largeAtomics<uint64_t>(f->spillCount);
  f->buildAt = count + room;
  if (slots) forEachPair(*slots, [&](int64_t rh, int64_t) { f->add(rh); });
  return f;
}

void publishViewLocked(RHashTableState& t) {
  auto view = std::make_shared<const RHashArrays>(t.arrays);
  std::lock_guard guard(t.viewLock);
  t.view = std::move(view);
}

// The filter built again from every pair, with room for `room` more. Most
// new blocks are of data like the stored ones and fall within the bands: the
// spill has room for half of them.
void rebuildFilterLocked(RHashTableState& t, uint64_t room) {
  t.arrays.filter = buildFilter(t.arrays.slots.get(), t.count, room, room / 2);
}

// The room a filter built for `count` pairs leaves for growth: the filter is
// built again at a quarter more.
uint64_t growthRoom(uint64_t count) { return std::max<uint64_t>(count / 4, kMinFilterWords); }

bool growSlotsLocked(RHashTableState& t, uint64_t capacity) {
  capacity = std::max(capacity, kMinSlots);
  if (t.arrays.slots && capacity <= t.arrays.slots->capacity) return false;
  auto bigger = makeSlots(capacity);
  if (t.arrays.slots) forEachPair(*t.arrays.slots, [&](int64_t rh, int64_t id) { place(*bigger, rh, id); });
  t.arrays.slots = std::move(bigger);
  return true;
}

// Room for `pairs` pairs at the reserve load, and a filter with room for
// them, built again when they are in.
void reserveLocked(RHashTableState& t, uint64_t pairs) {
  const bool grown = growSlotsLocked(t, static_cast<uint64_t>(static_cast<double>(pairs) / kReserveLoad));
  const RHashFilter* f = t.arrays.filter.get();
  const bool rebuilt = !f || pairs > f->buildAt;
  // A load puts the pairs it reserved for in the spill, then builds the
  // bands for them all at once.
  if (rebuilt) {
    const uint64_t room = std::max(pairs - t.count, growthRoom(t.count));
    t.arrays.filter = buildFilter(t.arrays.slots.get(), t.count, room, room);
  }
  if (rebuilt || grown) publishViewLocked(t);
}

// The bands built again when the pairs outgrew them or the spill is full.
bool refreshFilterLocked(RHashTableState& t) {
  const RHashFilter& f = *t.arrays.filter;
  if (t.count < f.buildAt && f.spilled <= f.spillRoom) return false;
  rebuildFilterLocked(t, growthRoom(t.count));
  return true;
}

int insertLocked(RHashTableState& t, int64_t rh, int64_t blockID) {
  if (contains(*t.arrays.slots, rh, blockID)) return 0;
  // Grows by half: the array stays between 57% and 85% full.
  bool changed = false;
  if (static_cast<double>(t.count + 1) > kMaxLoad * static_cast<double>(t.arrays.slots->capacity))
    changed = growSlotsLocked(t, t.arrays.slots->capacity * 3 / 2);
  if (place(*t.arrays.slots, rh, blockID)) t.collisions.fetch_add(1, std::memory_order_relaxed);
  ++t.count;
  t.arrays.filter->add(rh);
  changed = refreshFilterLocked(t) || changed;
  if (changed) publishViewLocked(t);
  t.entries.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

void logQueryEnd(int rc, int slot) {
  logMessage(nullptr, kLogDebug, "rhashtab_load: vault DB[%d] query ended with SQL error %d", slot, rc);
}

// Three distinct bits for each mask, from a fixed pseudo-random sequence.
constexpr std::array<uint64_t, RHashFilterView::kMaskCount> makeMasks() {
  std::array<uint64_t, RHashFilterView::kMaskCount> masks{};
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (auto& mask : masks) {
    while (__builtin_popcountll(mask) < 3) {
      x += 0x9E3779B97F4A7C15ULL;
      uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      mask |= uint64_t{1} << ((z ^ (z >> 31)) & 63);
    }
  }
  return masks;
}

}  // namespace

const std::array<uint64_t, RHashFilterView::kMaskCount> RHashFilterView::kMasks = makeMasks();

RHashTable::RHashTable() : state(std::make_unique<RHashTableState>()) {}
RHashTable::~RHashTable() = default;

std::unique_ptr<RHashTable> rhashtab_create() {
  try {
    auto t = std::make_unique<RHashTable>();
    std::lock_guard guard(t->state->writeLock);
    reserveLocked(*t->state, 0);
    return t;
  } catch (const std::bad_alloc&) {
    platform::setLastError(platform::kErrorNotEnoughMemory);
    return nullptr;
  }
}

void rhashtab_free(std::unique_ptr<RHashTable>& table) { table.reset(); }

int rhashtab_reserve(RHashTable& table, uint64_t pairs) {
  try {
    RHashTableState& t = *table.state;
    std::lock_guard guard(t.writeLock);
    reserveLocked(t, std::max(pairs, t.count));
    return 0;
  } catch (const std::bad_alloc&) {
    return platform::kErrorNotEnoughMemory;
  }
}

int rhashtab_insert(RHashTable& table, int64_t rh, int64_t blockID) {
  if (rh == kNoChecksum) return platform::kErrorInvalidParameter;
  try {
    std::lock_guard guard(table.state->writeLock);
    return insertLocked(*table.state, rh, blockID);
  } catch (const std::bad_alloc&) {
    logMessage(nullptr, kLogError, "[1] Error handling collision in rhashtable insert. error[%lu]",
               static_cast<unsigned long>(platform::kErrorNotEnoughMemory));
    return platform::kErrorNotEnoughMemory;
  }
}

RHashView rhashtab_view(const RHashTable& table) {
  std::lock_guard guard(table.state->viewLock);
  return table.state->view;
}

RHashFilterView rhashtab_filter(const RHashView& view) { return view->filter->view(); }

bool rhashtab_find(const RHashTable& table, int64_t rh, int64_t blockID) {
  const RHashView view = rhashtab_view(table);
  return rh != kNoChecksum && view->filter->mayContain(rh) && contains(*view->slots, rh, blockID);
}

bool rhashtab_match(RHashTable& table, const RHashView& view, int64_t rh, const uint8_t* bytes, size_t length,
                    int64_t& blockID, Digest* digest, bool* computed) {
  blockID = 0;
  if (computed) *computed = false;
  if (rh == kNoChecksum || !view->filter->mayContain(rh)) return false;
  int64_t ids[8];
  size_t found = 0;
  const uint64_t compared = probe(*view->slots, rh, [&](int64_t id) {
    ids[found++] = id;
    return found == std::size(ids);
  });
  table.state->probes.fetch_add(compared, std::memory_order_relaxed);
  if (found == 0) return false;
  Digest d;
  if (sha256DigestLong(bytes, length, d) != 1) return false;
  if (digest) *digest = d;
  if (computed) *computed = true;
  const int64_t id = digestToID64(d);
  if (std::find(ids, ids + found, id) == ids + found) return false;
  blockID = id;
  return true;
}

bool rhashtab_match(RHashTable& table, int64_t rh, const uint8_t* bytes, size_t length, int64_t& blockID,
                    Digest* digest, bool* computed) {
  return rhashtab_match(table, rhashtab_view(table), rh, bytes, length, blockID, digest, computed);
}

namespace {
// After a load that brought fewer pairs than reserved (rows of one block
// counted twice, a stop), the pairs may lie in the spill: the bands are
// built for them now, not at the next growth.
void settleFilter(RHashTable& table) {
  RHashTableState& t = *table.state;
  try {
    std::lock_guard guard(t.writeLock);
    if (t.arrays.filter->spilled <= t.count / 8) return;
    rebuildFilterLocked(t, growthRoom(t.count));
    publishViewLocked(t);
  } catch (const std::bad_alloc&) {
    // The filter in place stays: slower, as right.
  }
}
}  // namespace

int rhashtab_load(Settings& settings, int slot, RHashTable& table) {
  if (slot < 0 || slot >= kVaultSlots || !settings.catalogues.vaultDB[static_cast<size_t>(slot)].db) return 0;
  DBHandle& h = settings.catalogues.vaultDB[static_cast<size_t>(slot)];
  auto guard = lockDB(h);
  {
    DBStatement count(h.db, "SELECT count(*) FROM Blocks WHERE rh != -1;");
    if (count.ok() && count.step() == SQLITE_ROW &&
        rhashtab_reserve(table, table.state->entries.load() + static_cast<uint64_t>(count.int64At(0))) != 0)
      return platform::kErrorNotEnoughMemory;
  }
  DBStatement st(h.db, "SELECT DISTINCT blockID,rh FROM Blocks WHERE rh != -1;");
  if (!st.ok()) {
    logQueryEnd(st.prepareResult(), slot);
    return 0;
  }
  int rc = SQLITE_DONE;  // a stop before the first row reads no row
  while (!stopRequested(settings) && (rc = st.step()) == SQLITE_ROW) {
    const int64_t blockID = st.int64At(0), rh = st.int64At(1);
    const int ret = rhashtab_insert(table, rh, blockID);
    if (ret != 0 && ret != platform::kErrorInvalidParameter) {
      logMessage(nullptr, kLogError, "Error inserting into rhashtable. ret[%d], rhash[%llu], blockID [%llu]", ret,
                 static_cast<unsigned long long>(rh), static_cast<unsigned long long>(blockID));
      logMessage(nullptr, kLogDebug, "rhashtab_load: stopped at row of blockID [%lld] in vault DB[%d]",
                 static_cast<long long>(blockID), slot);
      return ret;
    }
  }
  if (!stopRequested(settings) && rc != SQLITE_DONE) logQueryEnd(rc, slot);
  settleFilter(table);
  return 0;
}

RHashStats rhashtab_stats(const RHashTable& table) {
  const RHashView view = rhashtab_view(table);
  RHashStats s;
  s.entries = table.state->entries.load();
  s.capacity = view->slots->capacity;
  s.collisions = table.state->collisions.load();
  s.probes = table.state->probes.load();
  s.tableBytes = s.capacity * 2 * sizeof(int64_t);
  const RHashFilter& f = *view->filter;
  s.filterBytes = (f.wordCount + f.spillCount) * sizeof(uint64_t) + f.starts.size() * sizeof(uint32_t);
  s.bytesPerBlock = s.entries ? static_cast<double>(s.tableBytes + s.filterBytes) / static_cast<double>(s.entries) : 0;
  return s;
}

BlockClaim rhashtab_claim(const Settings& settings, RHashTable& table, int64_t rh, int64_t blockID,
                          const void* owner) {
  RHashTableState& t = *table.state;
  std::unique_lock guard(t.claimLock);
  for (;;) {
    if (rhashtab_find(table, rh, blockID)) return BlockClaim::kStored;
    auto it = t.claims.find(blockID);
    if (it == t.claims.end()) {
      t.claims.emplace(blockID, RHashTableState::Claim{owner, nullptr});
      return BlockClaim::kClaimed;
    }
    if (it->second.owner == owner) return BlockClaim::kOwnPending;
    if (stopRequested(settings)) return BlockClaim::kStopped;
    if (!it->second.waits) it->second.waits = std::make_shared<RHashTableState::ClaimWaits>();
    const std::shared_ptr<RHashTableState::ClaimWaits> waits = it->second.waits;  // outlives the claim
    waits->ended.wait_for(guard, kClaimPoll);
  }
}

namespace {
// Ends the claim (under the claim lock) and wakes those waiting for it.
template <class Change>
int endClaim(RHashTable& table, int64_t blockID, Change change) {
  RHashTableState& t = *table.state;
  std::shared_ptr<RHashTableState::ClaimWaits> waits;
  int rc;
  {
    std::lock_guard guard(t.claimLock);
    rc = change();
    if (auto it = t.claims.find(blockID); it != t.claims.end()) {
      waits = std::move(it->second.waits);
      t.claims.erase(it);
    }
  }
  if (waits) waits->ended.notify_all();
  return rc;
}
}  // namespace

int rhashtab_publish(RHashTable& table, int64_t rh, int64_t blockID) {
  // In the table under the claim lock, so that a waiter sees the block
  // either claimed or in the table, never neither.
  return endClaim(table, blockID, [&] { return rhashtab_insert(table, rh, blockID); });
}

void rhashtab_release(RHashTable& table, int64_t blockID) {
  endClaim(table, blockID, [] { return 0; });
}

}  // namespace vorn
