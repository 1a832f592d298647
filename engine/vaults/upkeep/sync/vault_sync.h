// Vault synchronisation, validation and clean-up: every vault in use ends up
// holding every block and content (Inodes rows) that another vault in use
// holds. Each vault is first held against a listing of what it really stores
// (validateVDB); the blocks and contents a vault lacks are then copied from
// the others through a hub: every vault into the hub, then the hub out to
// every other vault (synchronizeVDB). A clean-up (shrinkVDB) may follow that
// deletes stored blocks no Blocks row references.
//
// A vault is in use here when the run uses its slot and the slot can hold
// data (vault_slot_in_use), and for slots 1 to 7 when bit 0 of its `rflags`
// is set: a method that stores nothing never takes part, so no vault
// database ever gets rows for blocks that were never stored.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "platform/result_codes.h"
#include "engine/foundation/config/settings.h"
#include "engine/foundation/keys/digests.h"

namespace vorn {

// What the synchronisation reports to the session goes to the run's sink
// (settings.run.sinks.vaultSync, run_sinks.h), installed by the engine's
// command line: the vault layer does not reach the status writers or the
// blackout windows itself.

// Results of the synchronisation.
enum class SyncResult : int {
  // Of synchronizeVDB besides 0.
  kAttachFailed = platform::code(platform::Result::Failed),
  kStepFailed = -2,
  kCountFailed = -3,  // the blocks the destination lacks could not be counted
  kLocalInsertFailed = -6,
  kBlockQueryFailed = -7,
  kInodeInsertFailed = -9,
  kInodeQueryFailed = -10,
  kDetachFailed = -11,
  kBlocksFailed = -12,  // blocks failed to copy: the Error line counts them
  // Of the synchronisation as a whole.
  kIncomplete = 101,     // a vault not validated, a pair failed, a clean-up not done
  kBlocksMissing = 102,  // the check after a backup found recorded blocks missing
};

// Results of validateVDB and shrinkVDB besides 0.
enum class CheckResult : int {
  kBlocksQueryFailed = platform::code(platform::Result::Failed),
  kListingFailed = -2,  // incomplete listing, failed walk or fatal flag
  kNotListed = -3,      // the vault could not be listed, or its listing shows too little of it
  kLocalEmpty = -6,     // the clean-up: the local vault lists nothing but blocks are expected
  kRemoteEmpty = -7,    // the clean-up: a remote vault lists nothing, or the walk cannot start
  kStopped = -99,
};

// The number a run's result keeps for r.
[[nodiscard]] constexpr int syncCode(SyncResult r) { return static_cast<int>(r); }
[[nodiscard]] constexpr int syncCode(CheckResult r) { return static_cast<int>(r); }

// Is the slot a vault in use for synchronisation?
bool syncVaultInUse(const Settings& settings, int slot);

// Removes from the slot's Blocks every block its vault does not hold, or
// holds with another size; missing receives how many. Only a complete
// listing that shows the vault (vaultLookShowsVault: at least half of the
// recorded blocks held as recorded) removes anything. A vault that cannot
// be listed, or whose listing shows too little of it (a disk not mounted,
// another bucket, another computer's folder, a listing cut short), is
// unavailable: the check stops with CheckResult::kNotListed and an Error line,
// nothing is removed, and the caller leaves the vault out of the run.
// The files whose content used a removed block are named
// in Warning lines; their Inodes rows stay, so that a synchronisation or the
// next backup can store the block again.
[[nodiscard]] int validateVDB(Settings& settings, int slot, std::string& statusText, uint64_t& missing, const std::string& name);

// Deletes from the slot's vault every object whose name is a block name (64
// lower-case hex digits) that no Blocks row references; any other object is
// left alone. Only on a complete listing that shows the vault (else
// CheckResult::kNotListed with an Error line, and nothing is deleted).
[[nodiscard]] int shrinkVDB(Settings& settings, int slot, std::string& statusText, uint64_t& blocksDeleted,
              uint64_t& bytesDeleted, const std::string& name);

// Copies the blocks and the Inodes rows that destination lacks from source.
// A block is recorded in the destination only once stored there; an Inodes
// row is copied only when every block its content uses is in the
// destination. A block whose copy does not read back as its digest is not
// copied (the sink's checkBlock). A failed block counts one error and the
// pair goes on. SyncResult::kBlocksFailed when a block failed, else 0 or the failing
// step's code.
[[nodiscard]] int synchronizeVDB(Settings& settings, int source, int destination, const std::string& description, bool verbose);

// Validates every vault in use and, when doSync is set, a vault lacked
// blocks or a vault is behind, synchronises them through the hub (validate,
// or cleanup, logs each block moved when INI debug is set); with cleanup and
// nothing missing, cleans every vault up. skip is set to 0. A vault that
// is unavailable (validateVDB) is left out of the rest of the run (dropSlotForRun)
// and marked behind, unless it is the last vault in use (then the listing
// failure is a Fatal Error). 0; SyncResult::kIncomplete when a vault could not be
// validated or a pair or clean-up failed (the other pairs still run);
// platform::Result::Exception. missingBlocks, when given, receives how many
// recorded blocks the validations found missing (validateVDB).
[[nodiscard]] int synchronizeVaults(Settings& settings, int doSync, bool validate, bool& skip, bool cleanup,
                                    uint64_t* missingBlocks = nullptr);

// A vault left out of a run because it could not be listed is behind the
// others: it lacks what that run stored. The mark is kept in the value store
// ("SOFTWARE\<base>\Vaults", "Behind": a bit per slot) until a
// synchronisation has brought the vault up to date, so that the next run,
// whatever its settings, synchronises first.
void markVaultBehind(const SettingsConfig& config, int slot);
// The slots marked behind (bit n: slot n).
uint16_t vaultsBehind(const SettingsConfig& config);
// Is a vault in use for synchronisation marked behind?
bool anyVaultBehind(const Settings& settings);
// Clears the marks of the slots (bit n: slot n).
void clearVaultsBehind(const SettingsConfig& config, uint16_t slots);

// synchronizeVaults with INI `sync`, no clean-up.
[[nodiscard]] int runVaultSync(Settings& settings, bool validate, bool& skip);

}  // namespace vorn
