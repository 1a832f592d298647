/*
 * Turns a folder listing into a sorted table of block digests. Entries arrive in any order through
 * addListedEntry; sortHeldBlocks must run after the last of them and before the first
 * findHeldBlock, whose binary search relies on the order.
 */
#include "engine/vaults/core/held_blocks.h"

#include <algorithm>

#include "engine/foundation/text/text.h"

namespace vorn {

namespace {

// The value of a lower-case hex digit, or -1: a block object's name is
// written in lower case, and no other spelling names it.
int lowerHexDigit(char c) { return c >= 'A' && c <= 'F' ? -1 : hexDigitValue(c); }

bool digestBefore(const HeldBlock& a, const HeldBlock& b) { return a.digest < b.digest; }

}  // namespace

bool blockDigestOfName(std::string_view name, Digest& digest) {
  if (name.size() != 2 * digest.size()) return false;
  for (size_t i = 0; i < digest.size(); ++i) {
    // Two digits make one byte, the high one first: "a0" gives 10 * 16 + 0 = 160. A bad digit
    // further on leaves the earlier bytes written, so digest counts only when the result is true.
    const int high = lowerHexDigit(name[2 * i]), low = lowerHexDigit(name[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    digest[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

void addListedEntry(HeldBlocks& held, std::string_view name, uint64_t size) {
  ++held.listed;
  HeldBlock block;
  block.size = size;
  if (blockDigestOfName(name, block.digest)) held.blocks.push_back(block);
}

void sortHeldBlocks(HeldBlocks& held) {
  // The sort must be stable: unique keeps the first of equal digests, which is then the one listed
  // first.
  std::stable_sort(held.blocks.begin(), held.blocks.end(), digestBefore);
  const auto repeated = std::unique(held.blocks.begin(), held.blocks.end(),
                                    [](const HeldBlock& a, const HeldBlock& b) { return a.digest == b.digest; });
  held.blocks.erase(repeated, held.blocks.end());
}

const HeldBlock* findHeldBlock(const HeldBlocks& held, const Digest& digest) {
  HeldBlock key;
  key.digest = digest;
  const auto it = std::lower_bound(held.blocks.begin(), held.blocks.end(), key, digestBefore);
  // The search stops at the first digest not below the key, which may be a different one. The
  // pointer holds only until blocks changes.
  return it != held.blocks.end() && it->digest == digest ? &*it : nullptr;
}

}  // namespace vorn
