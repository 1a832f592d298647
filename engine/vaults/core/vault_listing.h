// What a vault folder query returns: object names (UTF-8) and their sizes in
// bytes, in the order the driver appended them. The listing never holds an
// empty name, "." or "..".
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

struct VaultListing {
  std::vector<std::string> names;
  std::vector<uint64_t> sizes;
  // Entries there is room for: vault_listing_grow sets it for readers that
  // count their entries first and then append; vault_listing_add raises it.
  uint64_t room = 0;

  uint64_t count() const { return names.size(); }
};

// The most entries one listing may hold (a guard against a corrupt count).
constexpr uint64_t kVaultListingMaxEntries = 1ULL << 26;

// Empties the listing.
void vault_listing_init(VaultListing& listing);

// Appends (name, size), growing the room by one entry as needed. An empty
// name, "." or ".." is skipped with 0. Results: 0; -1 no room can be had;
// -2 the name cannot be stored; 1113 the name is not valid UTF-8 (or holds
// a NUL); -707 after an unexpected exception.
[[nodiscard]] int vault_listing_add(VaultListing& listing, std::string_view name, uint64_t value);

// Makes room for n + 1 entries in total, counted from the start (never less
// than the entries already held). 0; -1 when that room cannot be had; -707.
[[nodiscard]] int vault_listing_grow(VaultListing& listing, uint64_t n);

// Appends within the room made by vault_listing_grow. Skips the same names as
// vault_listing_add. 0; -1 when the listing is full (nothing appended); -2;
// 1113; -707.
[[nodiscard]] int vault_listing_append(VaultListing& listing, std::string_view name, uint64_t value);

// Frees every entry and the room; the listing is empty and can be reused.
void vault_listing_free(VaultListing& listing);

// Drops the entries from `keep` on (used to undo a failed query).
void vault_listing_truncate(VaultListing& listing, uint64_t keep);

}  // namespace vorn
