/*
 * Fills, sizes and empties a VaultListing, whose names and sizes are parallel vectors: entry i of
 * one belongs to entry i of the other. Entries come in by two routes: one raises the room with
 * each entry, the other reserves room for a known count first and then appends only within it.
 * Both filter names alike and store through one helper, which keeps the vectors equally long when
 * memory runs out.
 */
#include "engine/vaults/core/vault_listing.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "engine/foundation/log/caught_exception.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/text/text.h"
#include "platform/result_codes.h"

namespace vorn {

namespace {

constexpr int kListingNameAlloc = -2;

bool skippedName(std::string_view name) { return name.empty() || name == "." || name == ".."; }

// A NUL byte is valid UTF-8, so it needs a test of its own.
bool acceptableName(std::string_view name) {
  return name.find('\0') == std::string_view::npos && isValidUtf8(name);
}

// Stores one entry; the caller has checked the name and the room.
int storeEntry(VaultListing& listing, std::string_view name, uint64_t value) {
  try {
    listing.names.emplace_back(name);
  } catch (const std::bad_alloc&) {
    logMessage(nullptr, kLogDebug, "RAN OUT OF MEMORY[%lld] [%.*s] %lld", static_cast<long long>(listing.count()),
               static_cast<int>(name.size()), name.data(), static_cast<long long>(value));
    return kListingNameAlloc;
  }
  try {
    listing.sizes.push_back(value);
  } catch (const std::bad_alloc&) {
    // The name is already in; taking it out again keeps both vectors the same length.
    listing.names.pop_back();
    return platform::code(platform::Result::Failed);
  }
  return 0;
}

int reserveRoom(VaultListing& listing, uint64_t entries) {
  if (entries > kVaultListingMaxEntries) return platform::code(platform::Result::Failed);
  try {
    listing.names.reserve(entries);
    listing.sizes.reserve(entries);
  } catch (const std::bad_alloc&) {
    return platform::code(platform::Result::Failed);
  } catch (const std::length_error&) {
    return platform::code(platform::Result::Failed);
  }
  // A smaller request can lower the room, but not below the entries held: with 5 held, a request
  // for 3 sets it to 5.
  listing.room = std::max<uint64_t>(entries, listing.count());
  return 0;
}

}  // namespace

void vault_listing_init(VaultListing& listing) { vault_listing_free(listing); }

int vault_listing_add(VaultListing& listing, std::string_view name, uint64_t value) {
  try {
    if (skippedName(name)) return 0;
    if (!acceptableName(name)) return kConvInvalid;
    if (listing.count() >= kVaultListingMaxEntries) return platform::code(platform::Result::Failed);
    int rc = storeEntry(listing, name, value);
    if (rc == 0) listing.room = std::max(listing.room, listing.count());
    return rc;
  } catch (...) {
    logCaughtException("vault_listing_add");
    return platform::code(platform::Result::Exception);
  }
}

int vault_listing_grow(VaultListing& listing, uint64_t n) {
  try {
    // Testing n before 1 is added keeps n + 1 from wrapping to 0 at the largest uint64_t.
    if (n >= kVaultListingMaxEntries) return platform::code(platform::Result::Failed);
    return reserveRoom(listing, n + 1);
  } catch (...) {
    logCaughtException("vault_listing_grow");
    return platform::code(platform::Result::Exception);
  }
}

int vault_listing_append(VaultListing& listing, std::string_view name, uint64_t value) {
  try {
    if (skippedName(name)) return 0;
    if (!acceptableName(name)) return kConvInvalid;
    if (listing.count() >= listing.room) return platform::code(platform::Result::Failed);
    return storeEntry(listing, name, value);
  } catch (...) {
    logCaughtException("vault_listing_append");
    return platform::code(platform::Result::Exception);
  }
}

void vault_listing_free(VaultListing& listing) {
  // Swapping with an empty temporary gives the memory back, which clear() need not do.
  std::vector<std::string>().swap(listing.names);
  std::vector<uint64_t>().swap(listing.sizes);
  listing.room = 0;
}

void vault_listing_truncate(VaultListing& listing, uint64_t keep) {
  // Without this test a larger keep would make resize add empty names.
  if (keep >= listing.count()) return;
  listing.names.resize(keep);
  listing.sizes.resize(keep);
}

}  // namespace vorn
