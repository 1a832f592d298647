/*
 * Small helpers for vault synchronisation: two forward progress to optional callbacks, one reads
 * the run's stop flags, and one decides which slots take part.
 */
#include <algorithm>
#include <mutex>

#include "engine/foundation/config/vault_slot_rule.h"
#include "engine/foundation/text/text.h"
#include "engine/vaults/slots/vault_slots.h"
#include "engine/vaults/upkeep/sync/vault_sync_internal.h"
#include "platform/fs/files.h"

namespace vorn {

void syncTouch(const RunState& run) {
  if (const auto& touch = run.sinks.vaultSync.sessionTouch) touch();
}

void syncStage(Settings& s, const std::string& stage) {
  if (const auto& report = s.run.sinks.vaultSync.sessionStage) report(s, stage, 0);
}

bool syncStopped(const RunState& run) { return run.fatalFlag.load() != 0 || run.cancelFlag.load() != 0; }

bool syncVaultInUse(const Settings& s, int slot) {
  if (!vault_slot_in_use(s, slot)) return false;
  // Slot 0 needs only to be in use; a higher slot must also carry the backup flag.
  return slot == 0 || (s.config.rflags[static_cast<size_t>(slot)] & kVaultFlagBackup) != 0;
}

}  // namespace vorn
