// Stand-in for the winsvc driver until it is built: every operation logs that
// winsvc vaults are not available in this build and fails, so nothing is ever
// reported as stored or fetched.
#include "engine/foundation/log/logger.h"
#include "engine/vaults/winsvc_driver.h"
#include "platform/result_codes.h"

namespace vorn {

namespace {
// ERROR_CALL_NOT_IMPLEMENTED: distinct from the unsupported-method result so
// that a caller can tell an unbuilt driver from a method that stores nothing.
constexpr int kDriverNotBuilt = platform::kResultNotBuilt;

int unavailable(const Settings& settings, int slot, const char* operation) {
  const char* name = slot >= 0 && slot < kVaultSlots ? settings.rname[slot].c_str() : "?";
  logMessage(nullptr, kLogError, "%s: winsvc vaults are not available in this build (%s)", name, operation);
  return kDriverNotBuilt;
}
}  // namespace

int winsvc_credentials(Settings& settings, int slot) { return unavailable(settings, slot, "winsvc_credentials"); }

int winsvc_upload(Settings& settings, const std::string&, const std::string&, const std::string&, int slot) {
  return unavailable(settings, slot, "winsvc_upload");
}

int winsvc_download(Settings& settings, const std::string&, const std::string&, const std::string&, int slot) {
  return unavailable(settings, slot, "winsvc_download");
}

int winsvc_delete(Settings& settings, const std::string&, int slot) {
  return unavailable(settings, slot, "winsvc_delete");
}

int winsvc_query(Settings& settings, VaultListing&, const std::string&, int slot, int) {
  return unavailable(settings, slot, "winsvc_query");
}

int winsvc_bandwidth(Settings& settings, double& up, double& down, int slot) {
  up = 0;
  down = 0;
  return unavailable(settings, slot, "winsvc_bandwidth");
}

}  // namespace vorn
