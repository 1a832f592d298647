// The eight vault slots and the dispatch of every vault operation to the
// slot's back-end (vault_backend.h). Slot 0 is the local vault folder (INI
// `vault`, wanted when INI `dolocal` is set); slots 1 to 7 are remote vaults
// from the key chain, wanted while their bit (slot - 1) is set in `rindices`.
// A slot the run finds unusable is dropped in the run state (slotInUse,
// vault_slot_rule.h); the configuration keeps what the user set.
//
// Only three methods store data: the local folder on slot 0, S3 and winsvc on
// slots 1 to 7. Any other code (the FTP, legacy-server and SFTP codes 2 to 4,
// codes above 5, the local code on a remote slot) stores nothing, so every
// operation on such a slot fails with VAULT_RC_UNSUPPORTED rather than
// pretending to have stored or fetched anything.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/foundation/config/settings.h"
#include "engine/vaults/core/vault_backend.h"
#include "engine/vaults/core/vault_listing.h"
#include "platform/errors.h"
#include "platform/result_codes.h"

namespace vorn {

// `rflags` bits of a slot.
constexpr uint32_t kVaultFlagBackup = 1;
constexpr uint32_t kVaultFlagStorage = 2;


// Does this slot's method store data (local folder on slot 0, S3 or winsvc
// on slots 1 to 7)?
bool vault_slot_supported(const SettingsConfig& config, int slot);

// Is the slot in use for this run (slotInUse) and able to hold data?
bool vault_slot_in_use(const Settings& settings, int slot);

// The object operations. For slot 0 the remote path is a full path inside the
// local vault folder; for slots 1 to 7 it is the object's '/'-separated path
// inside the vault. The thread number is the caller's worker number (0 on the
// main thread); the display name shows in the winsvc progress lines.

// Stores the local file under the remote path, replacing an object there. A
// local copy appears under its final name only when complete. 0; 1 when a
// local copy fails; the back-end's code (120 for a driver not in this
// build); 50 unsupported method; 87 bad slot or path; -709 after an
// unexpected exception.
[[nodiscard]] int vault_upload(Settings& settings, int thread, int slot, const std::string& localPath, const std::string& remotePath,
                 const std::string& displayName);

// Fetches the object into the local file, replacing it. 0; VAULT_RC_RETRY for
// transient trouble; VAULT_RC_NOT_FOUND when the vault was reached and has no
// such object; 1 for any other failure; 50 unsupported method; -707 after an
// unexpected exception.
[[nodiscard]] int vault_download(Settings& settings, int thread, int slot, const std::string& localPath,
                   const std::string& remotePath, const std::string& displayName);

// What the slot's operations take for an object or folder of the given
// '/'-separated name: its path in the local vault folder on slot 0
// (local_object_path: "" for a name it refuses), the name itself on slots 1
// to 7, whose dispatch checks it.
std::string vault_slot_path(const SettingsConfig& config, int slot, const std::string& name);

// The slot's data folder as the dispatch lists it (a full path inside the
// local vault folder for slot 0, the '/'-separated folder for slots 1 to 7),
// and the object of a block (its 64 hex digits) in it.
std::string vault_data_folder(const SettingsConfig& config, int slot);
std::string vault_block_object(const SettingsConfig& config, int slot, std::string_view hex);

// Deletes the object. 0; the Windows error of a failed local delete (2 when it
// was missing); the back-end's code; 50; 87; -707.
[[nodiscard]] int vault_delete(Settings& settings, int slot, const std::string& remotePath);

// Appends the entries of a vault folder (name relative to the folder, size)
// to the listing. 0 only for a complete listing; on any failure the listing
// keeps exactly what it held before. 50 unsupported method; 87 bad slot or
// folder; -707; else the back-end's code.
[[nodiscard]] int vault_query(Settings& settings, int thread, int slot, VaultListing& listing, const std::string& folder);

// Checks that the slot can be used: the local vault folder is reachable, or
// the S3 / winsvc slot's set-up and login succeed. 0; 3 for an unreachable
// local vault folder; 50; 87; -707; else the back-end's code.
[[nodiscard]] int vault_initialise(Settings& settings, int slot);

// Measures the slot's throughput into its `mbpsUp` / `mbpsDown`. 0; 50; 87;
// -707; else the back-end's failure code.
[[nodiscard]] int vault_bandwidth(Settings& settings, int slot);

// How long the local vault's measured figures stand for later runs.
constexpr int64_t kKeptRatesLifeSeconds = 86400;

// The start-up check of every slot in use: a slot whose method stores nothing
// is reported as not supported; the others are initialised and, unless
// throughput_test_mib is 0, measured. The local vault folder's figures are
// kept in the program's value store ("Throughput") and stand for
// kKeptRatesLifeSeconds while the folder is the same and reachable: its
// measurement writes, flushes and reads back several MiB, more than an
// unchanged run costs otherwise. A connection test always measures. A slot that is unsupported or fails is
// dropped for this run (dropSlotForRun: `dolocal` and `rindices` keep what
// the user set); the run goes on with the others and no fatal error is
// raised. With connectTest each tested slot is announced on the console.
// Returns the number of slots dropped.
[[nodiscard]] int vault_test_slots(Settings& settings, bool connectTest);

}  // namespace vorn
