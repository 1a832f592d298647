// The S3 back-end until its driver is built: every operation logs that the
// method's vaults are not available in this build and fails with
// VAULT_RC_NOT_BUILT, so nothing is ever reported as stored or fetched. A
// driver replaces its back-end's definition here by one in a file of its
// own (winsvc: winsvc_vault.cpp).
#include "engine/foundation/log/logger.h"
#include "engine/vaults/vault_backend.h"

namespace vorn {

namespace {

struct Driver {
  const char* kind;    // "S3 vaults are not available ..."
  const char* prefix;  // the driver's operation names: "s3_upload"
};

constexpr Driver kS3Driver{"S3", "s3"};

int unavailable(const Settings& settings, int slot, const Driver& driver, const char* operation) {
  const char* name = slot >= 0 && slot < kVaultSlots ? settings.rname[static_cast<size_t>(slot)].c_str() : "?";
  logMessage(nullptr, kLogError, "%s: %s vaults are not available in this build (%s_%s)", name, driver.kind,
             driver.prefix, operation);
  return VAULT_RC_NOT_BUILT;
}

template <const Driver& D>
int initialise(Settings& settings, int slot) {
  return unavailable(settings, slot, D, "credentials");
}

template <const Driver& D>
int put(Settings& settings, int, int slot, const std::string&, const std::string&, const std::string&) {
  return unavailable(settings, slot, D, "upload");
}

template <const Driver& D>
int get(Settings& settings, int, int slot, const std::string&, const std::string&, const std::string&) {
  return unavailable(settings, slot, D, "download");
}

template <const Driver& D>
int remove(Settings& settings, int slot, const std::string&) {
  return unavailable(settings, slot, D, "delete");
}

template <const Driver& D>
int list(Settings& settings, int, int slot, VaultListing&, const std::string&) {
  return unavailable(settings, slot, D, "query");
}

template <const Driver& D>
int throughput(Settings& settings, int slot, double& up, double& down) {
  up = 0;
  down = 0;
  return unavailable(settings, slot, D, "bandwidth");
}

template <const Driver& D>
constexpr VaultBackend unbuilt(const char* logTag, const char* methodName) {
  return {logTag, methodName, true, initialise<D>, put<D>, get<D>, remove<D>, list<D>, throughput<D>};
}

}  // namespace

const VaultBackend kS3Vault = unbuilt<kS3Driver>("S3", "VDB_S3");

}  // namespace vorn
