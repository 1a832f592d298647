// The read-back of "-checkDBs": every block that a vault's database counts as
// stored is fetched from the vault and judged (block_check.h). A block whose
// object is missing or damaged is dropped from that vault's records, so that
// the next synchronisation copies it from a vault with a sound copy, or the
// next backup stores it again; the self-healing checks of that backup have
// the files that used it backed up again. A vault that gives back fewer than
// half of its blocks (vaultLookShowsVault) is unavailable, not emptied:
// nothing is dropped from its records.
//
// Vaults read, in slot order: those in use for synchronisation
// (syncVaultInUse) whose database is open. Blocks are read on the restore
// threads.
#pragma once
#include <cstdint>

#include "engine/foundation/config/settings.h"
#include "engine/vaults/upkeep/sync/vault_sync.h"

namespace vorn {

// What one vault's read-back found.
struct VaultVerifyCounts {
  uint64_t blocks = 0;     // rows read back
  uint64_t sound = 0;
  uint64_t damaged = 0;    // dropped from the records
  uint64_t missing = 0;    // dropped from the records
  uint64_t unread = 0;     // could not be fetched or judged: kept, a problem
  bool stopped = false;    // the cancel or fatal flag ended it early
};

// Reads back every vault, writing a Sync line per vault with what it found,
// progress through the sink (stage, Sync rows and their progress, session
// touches) and an Error line for each block dropped or not read. The number
// of problems: blocks damaged, missing or not read, vaults whose blocks
// could not be listed from their database, vaults unavailable, and vaults
// left unfinished.
[[nodiscard]] int verifyVaultBlocks(Settings& settings, const VaultSyncSink& sink);

}  // namespace vorn
