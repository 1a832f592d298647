#include "engine/vaults/core/vault_backend.h"

#include "engine/foundation/config/vault_slot_rule.h"

namespace vorn {

const VaultBackend& vault_backend_for(const Settings& settings, int slot) {
  const uint16_t method = settings.config.rmethod[static_cast<size_t>(slot)];
  if (!slotMethodStoresData(slot, method)) return kNoStoreVault;
  if (slot == 0) return kLocalFolderVault;
  return method == VDB_S3 ? kS3Vault : kWinsvcVault;
}

double vault_rate_mbps(const Settings& settings, uint64_t bytes, double seconds) {
  if (!(seconds > 1e-6)) return 0.0;
  const double mega = settings.config.powersoftwo ? 1024.0 * 1024.0 : 1000.0 * 1000.0;
  return static_cast<double>(bytes) * 8.0 / mega / seconds;
}

}  // namespace vorn
