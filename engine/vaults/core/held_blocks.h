// What a vault holds of blocks, from a complete listing of its data folder:
// the digest each block object's name gives, with the size listed, sorted by
// digest. A vault database's Blocks rows are held against it in memory, one
// binary search per row, with no scratch table or index in the database.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/foundation/keys/digests.h"

namespace vorn {

struct HeldBlock {
  Digest digest{};
  uint64_t size = 0;
};

struct HeldBlocks {
  std::vector<HeldBlock> blocks;  // by digest, each digest once
  uint64_t listed = 0;            // every entry the listing gave, block or not
};

// The digest a block object's name gives: the name must be exactly the 64
// lower-case hex digits the block is stored under; false for any other name.
bool blockDigestOfName(std::string_view name, Digest& digest);

// Counts a listed entry and keeps it when its name is a block's.
void addListedEntry(HeldBlocks& held, std::string_view name, uint64_t size);

// Sorts the blocks once every entry is in; a name listed twice keeps its
// first size.
void sortHeldBlocks(HeldBlocks& held);

// The sorted listing's entry for the digest, or nullptr.
const HeldBlock* findHeldBlock(const HeldBlocks& held, const Digest& digest);

}  // namespace vorn
