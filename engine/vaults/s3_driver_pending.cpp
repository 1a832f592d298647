// Stand-in for the S3 driver until it is built: every operation logs that S3
// vaults are not available in this build and fails, so nothing is ever
// reported as stored or fetched.
#include "engine/foundation/log/logger.h"
#include "engine/vaults/s3_driver.h"
#include "platform/result_codes.h"

namespace vorn {

namespace {
// ERROR_CALL_NOT_IMPLEMENTED: distinct from the unsupported-method result so
// that a caller can tell an unbuilt driver from a method that stores nothing.
constexpr int kDriverNotBuilt = platform::kResultNotBuilt;

int unavailable(const Settings& settings, int slot, const char* operation) {
  const char* name = slot >= 0 && slot < kVaultSlots ? settings.rname[slot].c_str() : "?";
  logMessage(nullptr, kLogError, "%s: S3 vaults are not available in this build (%s)", name, operation);
  return kDriverNotBuilt;
}
}  // namespace

int s3_credentials(Settings& settings, int, int slot, int) { return unavailable(settings, slot, "s3_credentials"); }

int s3_upload(Settings& settings, int, const std::string&, const std::string&, int slot, int) {
  return unavailable(settings, slot, "s3_upload");
}

int s3_download(Settings& settings, int, const std::string&, const std::string&, int slot, int) {
  return unavailable(settings, slot, "s3_download");
}

int s3_delete(Settings& settings, int, const std::string&, int slot, int) {
  return unavailable(settings, slot, "s3_delete");
}

int s3_query(Settings& settings, int, VaultListing&, const std::string&, int slot, int) {
  return unavailable(settings, slot, "s3_query");
}

int s3_bandwidth(Settings& settings, double& up, double& down, int slot) {
  up = 0;
  down = 0;
  return unavailable(settings, slot, "s3_bandwidth");
}

}  // namespace vorn
