#include "engine/vaults/core/vault_listing.h"

#include <gtest/gtest.h>

#include "engine/foundation/text/text.h"

using namespace vorn;

TEST(VaultListing, AddSkipsOnlyEmptyDotAndDotDot) {
  struct Case {
    std::string name;
    bool kept;
  } cases[] = {
      {"", false},       {".", false},          {"..", false},     {"...", true},
      {".a", true},      {"a.", true},          {"..a", true},     {"d\xc3\xa9j\xc3\xa0 vu", true},
      {"\xe6\x97\xa5\xe6\x9c\xac", true},       {"\xf0\x9f\x98\x80.dat", true},
      {std::string(64, 'f'), true},
  };
  VaultListing listing;
  vault_listing_init(listing);
  uint64_t size = 100;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    EXPECT_EQ(0, vault_listing_add(listing, c.name, size)) << c.name;
    if (c.kept) expected.push_back(c.name);
    ++size;
  }
  EXPECT_EQ(expected, listing.names);
  ASSERT_EQ(listing.count(), listing.sizes.size());
  EXPECT_EQ(103u, listing.sizes[0]);  // "..." was the fourth name added

  // A non-ASCII name comes back as the same UTF-16 text it went in as.
  std::u16string wide;
  ASSERT_EQ(0, UTF8ToUnicode(listing.names[4], wide));
  EXPECT_EQ(u"d\u00e9j\u00e0 vu", wide);
}

TEST(VaultListing, RejectsNamesThatAreNotText) {
  VaultListing listing;
  EXPECT_EQ(kConvInvalid, vault_listing_add(listing, "bad\xff", 1));
  EXPECT_EQ(kConvInvalid, vault_listing_add(listing, std::string("a\0b", 3), 1));
  ASSERT_EQ(0, vault_listing_grow(listing, 1));
  EXPECT_EQ(kConvInvalid, vault_listing_append(listing, "\xc0\xaf", 1));  // overlong '/'
  EXPECT_EQ(0u, listing.count());
}

TEST(VaultListing, AppendStaysWithinTheRoomGrowMade) {
  VaultListing listing;
  vault_listing_init(listing);
  EXPECT_EQ(-1, vault_listing_append(listing, "a", 1));  // no room yet
  ASSERT_EQ(0, vault_listing_grow(listing, 3));          // room for 4 entries in all
  EXPECT_EQ(4u, listing.room);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(0, vault_listing_append(listing, "n" + std::to_string(i), i));
  EXPECT_EQ(0, vault_listing_append(listing, "..", 9));  // skipped names need no room
  EXPECT_EQ(-1, vault_listing_append(listing, "n4", 4));
  EXPECT_EQ(4u, listing.count());
  EXPECT_EQ(std::vector<uint64_t>({0, 1, 2, 3}), listing.sizes);

  // Grow counts from the start of the arrays and never drops entries held.
  ASSERT_EQ(0, vault_listing_grow(listing, 1));
  EXPECT_EQ(4u, listing.room);
  ASSERT_EQ(0, vault_listing_grow(listing, 5));
  EXPECT_EQ(0, vault_listing_append(listing, "n4", 4));
  EXPECT_EQ(0, vault_listing_append(listing, "n5", 5));
  EXPECT_EQ(-1, vault_listing_append(listing, "n6", 6));

  // Add grows by itself, and raises the room with it.
  EXPECT_EQ(0, vault_listing_add(listing, "n6", 6));
  EXPECT_EQ(7u, listing.count());
  EXPECT_EQ(7u, listing.room);

  // A corrupt count is refused rather than allocated.
  EXPECT_EQ(-1, vault_listing_grow(listing, kVaultListingMaxEntries));
  EXPECT_EQ(-1, vault_listing_grow(listing, UINT64_MAX));
  EXPECT_EQ(7u, listing.count());
}

TEST(VaultListing, AddGrowsThroughManyEntriesAndFreeEmpties) {
  VaultListing listing;
  vault_listing_init(listing);
  for (uint64_t i = 0; i < 100000; ++i) ASSERT_EQ(0, vault_listing_add(listing, std::to_string(i), i * 3));
  ASSERT_EQ(100000u, listing.count());
  EXPECT_EQ("99999", listing.names.back());
  EXPECT_EQ(299997u, listing.sizes.back());

  vault_listing_free(listing);
  EXPECT_EQ(0u, listing.count());
  EXPECT_EQ(0u, listing.room);
  EXPECT_EQ(0u, listing.names.capacity());
  vault_listing_free(listing);  // a second free does nothing
  EXPECT_EQ(0, vault_listing_add(listing, "again", 1));
  EXPECT_EQ(1u, listing.count());
}
