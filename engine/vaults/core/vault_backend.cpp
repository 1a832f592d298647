/*
 * Picks the back-end that serves a slot, and flushes deferred puts across the real back-ends. A
 * back-end with deferred puts must stand in kBackends, or its owed flushes are neither made nor
 * seen.
 */
#include "engine/vaults/core/vault_backend.h"

#include "engine/foundation/config/vault_slot_rule.h"
#include "engine/vaults/core/vault_backend_override.h"

namespace vorn {

const VaultBackend& vault_backend_for(const SettingsConfig& config, int slot) {
  if (const VaultBackend* replacement = vault_backend_override(slot); replacement != nullptr) return *replacement;
  const uint16_t method = config.rmethod[static_cast<size_t>(slot)];
  if (!slotMethodStoresData(slot, method)) return kNoStoreVault;
  if (slot == 0) return kLocalFolderVault;
  return method == VDB_S3 ? kS3Vault : kWinsvcVault;
}

namespace {

const VaultBackend* const kBackends[] = {&kLocalFolderVault, &kS3Vault, &kWinsvcVault, &kNoStoreVault};

}  // namespace

uint32_t vault_flush_deferred() {
  uint32_t first = 0;
  // A failure does not end the loop: the remaining back-ends are still flushed, and the first code
  // is returned.
  for (const VaultBackend* backend : kBackends)
    if (const VaultDeferredPuts* puts = backend->capabilities.deferredPuts; puts != nullptr)
      if (const uint32_t rc = puts->flush(); rc != 0 && first == 0) first = rc;
  return first;
}

bool vault_flush_owed() {
  for (const VaultBackend* backend : kBackends)
    if (const VaultDeferredPuts* puts = backend->capabilities.deferredPuts; puts != nullptr && puts->owed())
      return true;
  return false;
}

double vault_rate_mbps(const SettingsConfig& config, uint64_t bytes, double seconds) {
  // Written as a negation so that a NaN also gives 0.
  if (!(seconds > 1e-6)) return 0.0;
  const double mega = config.powersoftwo ? 1024.0 * 1024.0 : 1000.0 * 1000.0;
  // 8,388,608 bytes in 2 seconds are 32 Mbit/s with powersoftwo, else about 33.55.
  return static_cast<double>(bytes) * 8.0 / mega / seconds;
}

}  // namespace vorn
