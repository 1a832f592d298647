// The back-end of every method that stores nothing (the FTP, legacy-server
// and SFTP codes 2 to 4, codes above 5, the local code on a remote slot):
// every operation fails with VAULT_RC_UNSUPPORTED, so such a slot never
// reports a stored or fetched object.
#include "engine/vaults/core/vault_backend.h"


namespace vorn {

namespace {

int initialise(Settings&, int) { return VAULT_RC_UNSUPPORTED; }

int transfer(Settings&, int, int, const std::string&, const std::string&, const std::string&) {
  return VAULT_RC_UNSUPPORTED;
}

int remove(Settings&, int, const std::string&) { return VAULT_RC_UNSUPPORTED; }

int list(Settings&, int, int, VaultListing&, const std::string&) { return VAULT_RC_UNSUPPORTED; }

int throughput(Settings&, int, double&, double&) { return VAULT_RC_UNSUPPORTED; }

// The methods the portal knows each have their bit; the local code on a
// remote slot has none, and an unknown code the bit of unknown methods, with
// its paths as built.
VaultPortalMethod portalMethod(const Settings& settings, int slot) {
  switch (settings.config.rmethod[static_cast<size_t>(slot)]) {
    case VDB_LOCAL: return {.pathSeparator = '/'};
    case VDB_FTP: return {.bit = 1ULL << 1, .pathSeparator = '/'};
    case VDB_VORN: return {.bit = 1ULL << 2, .pathSeparator = '/', .legacyPortalHost = true};
    case VDB_SFTP: return {.bit = 1ULL << 3, .pathSeparator = '/'};
    default: return {.bit = 1ULL << 62};
  }
}

}  // namespace

const VaultBackend kNoStoreVault{nullptr, nullptr, false, initialise, transfer, transfer, remove, list, throughput,
                                 {.portalMethod = portalMethod}};

}  // namespace vorn
