// The blocks a vault's listing holds, as the whole-vault check looks each
// recorded block up in them.
#include "engine/vaults/core/held_blocks.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn::test {
namespace {

std::string hexOf(uint8_t first, uint8_t last) {
  Digest d{};
  d.front() = first;
  d.back() = last;
  return digestToHex(d);
}

Digest digestOf(const std::string& hex) {
  Digest d{};
  EXPECT_TRUE(blockDigestOfName(hex, d)) << hex;
  return d;
}

// Only the exact name a block is stored under is a block's: anything else
// in the folder is counted and never taken for one.
TEST(HeldBlocks, OnlyABlocksOwnNameIsABlock) {
  const std::string block = hexOf(0xab, 0x01);
  const struct {
    std::string name;
    bool isBlock;
  } names[] = {
      {block, true},
      {std::string(64, '0'), true},
      {std::string(64, 'A'), false},  // upper case: not the name a block is fetched by
      {block.substr(1), false},
      {block + "0", false},
      {block + ".tmp", false},
      {block.substr(0, 63) + "g", false},
      {"", false},
      {"notes.txt", false},
  };
  HeldBlocks held;
  size_t blocks = 0;
  for (const auto& n : names) {
    Digest d{};
    EXPECT_EQ(n.isBlock, blockDigestOfName(n.name, d)) << n.name;
    if (n.isBlock) {
      EXPECT_EQ(n.name, digestToHex(d));
    }
    addListedEntry(held, n.name, 7);
    blocks += n.isBlock ? 1 : 0;
  }
  EXPECT_EQ(std::size(names), held.listed);
  EXPECT_EQ(blocks, held.blocks.size());
}

// Each recorded block is found with its listed size whatever order the
// listing came in; a block the listing lacks is not found; a name listed
// twice counts with its first size.
TEST(HeldBlocks, EachBlockIsFoundWithItsListedSize) {
  HeldBlocks held;
  const uint8_t firsts[] = {0xff, 0x00, 0x80, 0x7f, 0x01};
  for (uint8_t first : firsts) addListedEntry(held, hexOf(first, first), first + 1u);
  addListedEntry(held, hexOf(0x80, 0x80), 999);
  sortHeldBlocks(held);
  EXPECT_EQ(std::size(firsts), held.blocks.size());
  for (uint8_t first : firsts) {
    const HeldBlock* found = findHeldBlock(held, digestOf(hexOf(first, first)));
    ASSERT_NE(nullptr, found) << int(first);
    EXPECT_EQ(first + 1u, found->size);
  }
  for (const std::string& absent : {hexOf(0x80, 0x81), hexOf(0x00, 0x01), hexOf(0xff, 0x00), std::string(64, 'f')})
    EXPECT_EQ(nullptr, findHeldBlock(held, digestOf(absent))) << absent;
  EXPECT_EQ(nullptr, findHeldBlock(HeldBlocks{}, digestOf(hexOf(0, 0))));
}

}  // namespace
}  // namespace vorn::test
