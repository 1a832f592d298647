// The local-folder vault (slot 0): a folder on a local or network volume,
// INI `vault`. Objects are plain files under it; every path given here is a
// full path that must lie inside that folder. Its vault back-end
// (kLocalFolderVault, vault_backend.h) calls these functions.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/foundation/config/settings.h"
#include "engine/vaults/core/held_blocks.h"
#include "engine/vaults/core/vault_listing.h"
#include "platform/result_codes.h"

namespace vorn {

// The one way to a vault object (or folder) in the local vault folder: the
// folder joined with the object's '/'-separated name, the folder itself for
// an empty name. Names come from listings, catalogues and settings: a name
// that is absolute, holds a NUL or a ".." segment gives "", as does a vault
// folder that is not set, and every local operation refuses "".
std::string local_object_path(const SettingsConfig& config, const std::string& name);

// Is the path the local vault folder itself or inside it, with no ".."
// segment? False when no vault folder is set.
bool local_vault_contains(const SettingsConfig& config, const std::string& path);

// Does the local vault folder exist as a folder (or as a link to one)?
bool local_vault_reachable(const SettingsConfig& config);

// Copies a local file into the vault, replacing an object of that name. The
// copy is written under a temporary name, flushed and renamed, so a crash or
// kill never leaves a partial object under its final name; it is readable and
// writable by the owner alone (0600). 0 or the Windows
// error (87 when the vault path lies outside the vault folder).
[[nodiscard]] uint32_t local_put(SettingsConfig& config, const std::string& localPath, const std::string& vaultPath);

// Stores the bytes as a vault object, replacing one of that name, straight
// from memory: written unnamed and linked once whole (or a temporary file
// renamed), readable and writable by the owner alone (0600). Flushed before
// it returns, or with deferFlush left to the next platform::flushDeferredWrites
// (the deferred puts of vault_backend.h). The results of local_put.
[[nodiscard]] uint32_t local_put_bytes(SettingsConfig& config, const std::string& vaultPath, std::string_view bytes,
                                       bool deferFlush);

// Copies a vault object out into the local file, replacing it; the local file
// appears only when complete. 0; 2 when the vault folder is there but the
// object is not; 3 when the vault folder itself cannot be found; 87 for a path
// outside the vault; else the Windows error.
[[nodiscard]] uint32_t local_get(SettingsConfig& config, const std::string& vaultPath, const std::string& localPath);

// Reads a vault object whole into memory, for a caller that uses its bytes
// at once (a restore decrypts them): no copy of it is written anywhere. The
// same results as local_get, and 223 for an object larger than maxBytes.
[[nodiscard]] uint32_t local_read(SettingsConfig& config, const std::string& vaultPath, std::string& bytes,
                                  uint64_t maxBytes);

// Deletes a vault object. 0 or the Windows error (2 when it is missing, 87 for
// a path outside the vault).
[[nodiscard]] uint32_t local_delete(SettingsConfig& config, const std::string& vaultPath);

// Appends the entries of a vault folder to the listing: files with their
// sizes, sub-folders with size 0. A path that names a file lists that file
// alone. A folder that does not exist inside a reachable vault holds nothing
// (0, nothing added). Any listing that cannot be completed is an error and
// the listing keeps what it held before: the Windows error of a folder that
// cannot be opened or read (or of a vault folder that cannot be found), 1113
// for a name that is not UTF-8, platform::Result::Failed (-1) when the
// listing cannot grow, -303
// (VAULT_RC_QUERY_INCOMPLETE) when the run is cancelled or a fatal error was
// raised, 87 for a path outside the vault, -707 after an unexpected exception.
[[nodiscard]] int local_query(Settings& settings, VaultListing& listing, const std::string& path);

// The blocks a vault folder holds, for a check of the whole vault: the same
// listing as local_query, but only the entries named as blocks are looked
// at for their sizes; every entry is counted. held is sorted. The same
// results as local_query, and held is empty after any failure.
[[nodiscard]] int local_list_blocks(Settings& settings, const std::string& path, HeldBlocks& held);

// Measures how fast a test file of throughput_test_mib MiB moves from the
// cache folder into the vault folder (up) and back (down), in Mbit/s. Both
// rates are set to 0 first; with throughput_test_mib 0 both are 1.0 and
// nothing is written. 0; platform::Result::Failed when the test data cannot
// be made, platform::Result::Failed when the test file cannot be written;
// kLocalBandwidthDiskFull, kLocalBandwidthUpFailed,
// kLocalBandwidthDownFailed; -707 after an unexpected exception. No test
// file is left behind.
constexpr int kLocalBandwidthDiskFull = -2;    // the test file met a full disk
constexpr int kLocalBandwidthUpFailed = -7;    // the copy into the vault failed
constexpr int kLocalBandwidthDownFailed = -8;  // the copy back failed
[[nodiscard]] int64_t local_bandwidth(Settings& settings, double& up, double& down);

}  // namespace vorn
