// The block maps of a vault read in one pass, for a restore of many files:
// planning each file with its own queries kept the restore threads waiting
// on the one thread that plans.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/foundation/config/settings.h"
#include "engine/foundation/keys/digests.h"

namespace vorn {

struct RestorePlanIndex;
using RestorePlanIndexPtr = std::shared_ptr<const RestorePlanIndex>;

// Below this many files the plan's own queries cost less than a full read.
constexpr size_t kFilesForARestorePlanIndex = 2000;

// Reads the block maps of the slots of the order, each with its blocks'
// digests, when the restore has kFilesForARestorePlanIndex files or more and a slot's
// map is small enough to hold in memory; null when no slot was read (the
// plan then asks the databases file by file). The caller holds a read
// transaction on each slot's database.
RestorePlanIndexPtr loadRestorePlanIndex(SettingsCatalogues& catalogues, const std::vector<int>& order, size_t files);

// Whether the index read the slot: when it did, its answers are the
// database's as of the load.
bool planIndexHasSlot(const RestorePlanIndex& index, int slot);
// Does the slot's map hold the inode?
bool planIndexHoldsInode(const RestorePlanIndex& index, int slot, int64_t inodeID);
// The inode's blocks in order with their digests, when its map is whole:
// block numbers 0..n-1 once each, every block with its Blocks row. False
// for anything else: the caller asks the database, which says what is wrong.
[[nodiscard]] bool planIndexBlocks(const RestorePlanIndex& index, int slot, int64_t inodeID,
                                   std::vector<int64_t>& blockIDs, std::vector<Digest>& digests);

}  // namespace vorn
