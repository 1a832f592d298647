/*
 * Picks the backend for a slot number that must already be in range: kNoStoreVault unless its
 * method stores data, then local, S3 or winsvc.
 */
#include "engine/vaults/vault_backend.h"

#include "engine/foundation/config/vault_slot_rule.h"
#include "engine/vaults/vault_slots.h"

namespace vorn {

const VaultBackend& vault_backend_for(const Settings& settings, int slot) {
  const uint16_t method = settings.config.rmethod[static_cast<size_t>(slot)];
  if (!slotMethodStoresData(slot, method)) return kNoStoreVault;
  if (slot == 0) return kLocalFolderVault;
  return method == VDB_S3 ? kS3Vault : kWinsvcVault;
}

}  // namespace vorn
