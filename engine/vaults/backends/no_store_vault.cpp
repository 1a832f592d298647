// The back-end of every method that stores nothing (the FTP, legacy-server
// and SFTP codes 2 to 4, codes above 5, the local code on a remote slot):
// every operation fails with VAULT_RC_UNSUPPORTED, so such a slot never
// reports a stored or fetched object.
#include "engine/vaults/vault_backend.h"

namespace vorn {

namespace {

int initialise(Settings&, int) { return VAULT_RC_UNSUPPORTED; }

int transfer(Settings&, int, int, const std::string&, const std::string&, const std::string&) {
  return VAULT_RC_UNSUPPORTED;
}

int remove(Settings&, int, const std::string&) { return VAULT_RC_UNSUPPORTED; }

int list(Settings&, int, int, VaultListing&, const std::string&) { return VAULT_RC_UNSUPPORTED; }

int throughput(Settings&, int, double&, double&) { return VAULT_RC_UNSUPPORTED; }

}  // namespace

const VaultBackend kNoStoreVault{nullptr, nullptr, false, initialise, transfer, transfer, remove, list, throughput,
                                 {}};

}  // namespace vorn
