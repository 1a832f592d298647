// Which vault slots can hold data, and which of them this run uses. Only
// three methods store anything: the local folder (method 0) on slot 0, S3 (1)
// and winsvc (5) on slots 1 to 7. Every other code (2 to 4, above 5, the
// local code on a remote slot) stores nothing, so such a slot gets no vault
// database and no vault operation.
//
// The configuration says which slots are wanted: INI `dolocal` for slot 0,
// bit (slot - 1) of `rindices` (from the key chain's slot flags) for slots 1
// to 7. A run that finds a slot unusable records that in its run state and
// leaves those fields alone, so the INI written back keeps what the user set.
#pragma once
#include <cstdint>

#include "engine/foundation/config/settings.h"

namespace vorn {

inline bool slotMethodStoresData(int slot, uint16_t method) {
  if (slot == 0) return method == 0;
  if (slot < 1 || slot >= kVaultSlots) return false;
  return method == 1 || method == 5;
}

// Does the configuration want the slot, and has this run not dropped it?
// False for a slot outside 0 to 7.
inline bool slotInUse(const Settings& settings, int slot) {
  if (slot < 0 || slot >= kVaultSlots || ((settings.run.droppedSlots >> slot) & 1u) != 0) return false;
  return slot == 0 ? settings.config.dolocal != 0 : ((settings.config.rindices >> (slot - 1)) & 1u) != 0;
}

// Leaves the slot out of the rest of this run; the configuration keeps it.
inline void dropSlotForRun(RunState& run, int slot) {
  if (slot >= 0 && slot < kVaultSlots) run.droppedSlots = static_cast<uint16_t>(run.droppedSlots | (1u << slot));
}

// Does what a look at a vault found show that vault? A listing of its data
// folder, or a read-back of its blocks, that finds fewer than half of the
// blocks its database records (none, when its folder is missing) does not:
// a disk that is not mounted, credentials that reach another bucket, a
// computer name that names another folder, or a listing cut short without
// an error all look like that. Such a vault is unavailable for the run, not
// empty: nothing is dropped from its records and nothing is deleted from it
// on the strength of that look. Only a look that finds at least half of
// what is recorded may have the blocks it lacks dropped. A vault that
// records no block shows itself whatever is found.
inline bool vaultLookShowsVault(uint64_t recorded, uint64_t found) { return found >= recorded - recorded / 2; }

// The remote slots this run uses, in the layout of `rindices`.
inline uint16_t remoteSlotsInUse(const Settings& settings) {
  return static_cast<uint16_t>(settings.config.rindices & ~(settings.run.droppedSlots >> 1));
}

}  // namespace vorn
