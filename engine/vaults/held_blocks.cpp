/*
 * Turns vault object names into block digests and finds blocks by digest. Entries are added in any
 * order, then sorted once; the binary search gives right answers only after sortHeldBlocks and
 * until another entry is added.
 */
#include "engine/vaults/held_blocks.h"

#include <algorithm>

namespace vorn {

namespace {

// The value of a lower-case hex digit, or -1.
int lowerHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool digestBefore(const HeldBlock& a, const HeldBlock& b) { return a.digest < b.digest; }

}  // namespace

bool blockDigestOfName(std::string_view name, Digest& digest) {
  if (name.size() != 2 * digest.size()) return false;
  for (size_t i = 0; i < digest.size(); ++i) {
    const int high = lowerHexDigit(name[2 * i]), low = lowerHexDigit(name[2 * i + 1]);
    // Upper-case digits fail here too; digest may then be partly overwritten.
    if (high < 0 || low < 0) return false;
    digest[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

void addListedEntry(HeldBlocks& held, std::string_view name, uint64_t size) {
  // Counts names that are no digest as well, so listed can exceed the number of blocks.
  ++held.listed;
  HeldBlock block;
  block.size = size;
  if (blockDigestOfName(name, block.digest)) held.blocks.push_back(block);
}

void sortHeldBlocks(HeldBlocks& held) {
  // The stable sort keeps equal digests in listing order, so the first one listed survives
  // std::unique.
  std::stable_sort(held.blocks.begin(), held.blocks.end(), digestBefore);
  const auto repeated = std::unique(held.blocks.begin(), held.blocks.end(),
                                    [](const HeldBlock& a, const HeldBlock& b) { return a.digest == b.digest; });
  held.blocks.erase(repeated, held.blocks.end());
}

const HeldBlock* findHeldBlock(const HeldBlocks& held, const Digest& digest) {
  HeldBlock key;
  key.digest = digest;
  const auto it = std::lower_bound(held.blocks.begin(), held.blocks.end(), key, digestBefore);
  // The pointer is into held.blocks and lasts only until that vector changes.
  return it != held.blocks.end() && it->digest == digest ? &*it : nullptr;
}

}  // namespace vorn
