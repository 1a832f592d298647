/*
 * Answers which blocks make up a file version from memory, so that planning many files does not
 * cost queries for each. loadRestorePlanIndex reads each slot's map in one sorted pass and returns
 * it as const, so later lookups need no lock. The lookups binary-search that order by inode. A
 * slot that could not be read stays unloaded, so planIndexHasSlot has to be asked first: the other
 * two lookups index by slot unchecked and find nothing in an unloaded one.
 */
#include "engine/runs/restore/restore_plan_index.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/log/logger.h"
#include "engine/vaults/slots/vault_slots.h"

namespace vorn {

namespace {
// A slot's map of more rows than this stays on disk (about 56 bytes a row).
constexpr int64_t kMostIndexedRows = 2'000'000;

struct MapRow {
  int64_t inodeID = 0, blocknum = 0, blockID = 0;
  DigestWords words{};
  bool held = false;  // the block has its Blocks row
};

bool beforeInode(const MapRow& row, int64_t inodeID) { return row.inodeID < inodeID; }

// The slot's rows, ordered by inode and block number. False when the read
// failed: the slot is then left to the queries.
bool readSlotMap(sqlite3* db, std::vector<MapRow>& rows) {
  if (queryCount(db, "SELECT COUNT(*) FROM Inodes;") > kMostIndexedRows) return false;
  // The LEFT JOIN keeps map rows whose block has no Blocks row, so a gap shows as held false
  // instead of vanishing. The ORDER BY is what the binary searches rely on.
  DBStatement st(db,
                 "SELECT DISTINCT i.inodeID,i.blocknum,i.blockID,b.i1,b.i2,b.i3,b.i4,b.blockID IS NOT NULL "
                 "FROM Inodes i LEFT JOIN Blocks b ON b.blockID=i.blockID "
                 "ORDER BY i.inodeID ASC,i.blocknum ASC,i.blockID ASC;");
  if (!st.ok()) return false;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    MapRow& r = rows.emplace_back();
    r.inodeID = st.int64At(0);
    r.blocknum = st.int64At(1);
    r.blockID = st.int64At(2);
    for (size_t i = 0; i < 4; ++i) r.words[i] = st.int64At(static_cast<int>(3 + i));
    r.held = st.int64At(7) != 0;
  }
  // An error also ends the loop; only SQLITE_DONE proves the map complete.
  return rc == SQLITE_DONE;
}
}  // namespace

struct RestorePlanIndex {
  std::array<std::vector<MapRow>, kVaultSlots> rows;
  // Tells a slot read and found empty from one not read.
  std::array<bool, kVaultSlots> loaded{};
};

RestorePlanIndexPtr loadRestorePlanIndex(SettingsCatalogues& catalogues, const std::vector<int>& order, size_t files) {
  if (files < kFilesForARestorePlanIndex) return nullptr;
  auto index = std::make_shared<RestorePlanIndex>();
  bool any = false;
  for (int slot : order) {
    DBHandle& h = catalogues.vaultDB[static_cast<size_t>(slot)];
    if (h.db == nullptr) continue;
    auto guard = lockDB(h);
    std::vector<MapRow>& rows = index->rows[static_cast<size_t>(slot)];
    if (!readSlotMap(h.db, rows)) {
      // Drops the rows read before a failure.
      rows = {};
      continue;
    }
    index->loaded[static_cast<size_t>(slot)] = true;
    any = true;
    logMessage(nullptr, kLogDebug, "restore plan: %llu block map rows of vault %d read at once",
               static_cast<unsigned long long>(rows.size()), slot);
  }
  return any ? RestorePlanIndexPtr(std::move(index)) : nullptr;
}

bool planIndexHasSlot(const RestorePlanIndex& index, int slot) {
  return slot >= 0 && slot < kVaultSlots && index.loaded[static_cast<size_t>(slot)];
}

bool planIndexHoldsInode(const RestorePlanIndex& index, int slot, int64_t inodeID) {
  const auto& rows = index.rows[static_cast<size_t>(slot)];
  const auto it = std::lower_bound(rows.begin(), rows.end(), inodeID, beforeInode);
  return it != rows.end() && it->inodeID == inodeID;
}

bool planIndexBlocks(const RestorePlanIndex& index, int slot, int64_t inodeID, std::vector<int64_t>& blockIDs,
                     std::vector<Digest>& digests) {
  blockIDs.clear();
  digests.clear();
  const auto& rows = index.rows[static_cast<size_t>(slot)];
  for (auto it = std::lower_bound(rows.begin(), rows.end(), inodeID, beforeInode);
       it != rows.end() && it->inodeID == inodeID; ++it) {
    // The count so far is the block number expected next: with 0, 1, 3 the third row meets 2 and
    // fails, with 0, 0 the second meets 1. The outputs then hold a partial list.
    if (!it->held || it->blocknum != static_cast<int64_t>(blockIDs.size())) return false;
    blockIDs.push_back(it->blockID);
    digests.push_back(wordsToDigest(it->words));
  }
  return !blockIDs.empty();
}

}  // namespace vorn
