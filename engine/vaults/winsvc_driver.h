// The winsvc vault driver (the engine's own HTTPS storage protocol) as the
// vault dispatch calls it. Remote paths are '/'-separated paths inside the
// slot's storage on its server; the display name appears in progress and log
// lines.
#pragma once
#include <string>

#include "engine/foundation/config/settings.h"
#include "engine/vaults/vault_listing.h"
#include "engine/vaults/vault_slots.h"

namespace vorn {

// Result codes of the winsvc requests.
constexpr int WINSVC_RC_TRANSPORT = -2;  // transport failure after the retries
constexpr int WINSVC_RC_SERVER_ERROR = -3;
constexpr int WINSVC_RC_NOT_FOUND = VAULT_RC_NOT_FOUND;
constexpr int WINSVC_RC_BAD_URL = -77077;
constexpr int WINSVC_RC_577 = -77577;

// Checks the slot's login on its server; 0 when it is accepted.
int winsvc_credentials(Settings& settings, int slot);

int winsvc_upload(Settings& settings, const std::string& localPath, const std::string& remotePath,
                  const std::string& displayName, int slot);

// 0, -6 (WINSVC_RC_NOT_FOUND) when the server has no such object, -2 or
// -77577 for transport trouble, or another failure code.
int winsvc_download(Settings& settings, const std::string& localPath, const std::string& remotePath,
                    const std::string& displayName, int slot);

int winsvc_delete(Settings& settings, const std::string& remotePath, int slot);

// Lists the remote folder into the listing (which it empties first). 0 only
// for a complete listing. The time allowance is in seconds (0: default).
int winsvc_query(Settings& settings, VaultListing& listing, const std::string& folder, int slot, int timeAllowance);

// Measures the slot's throughput with a test file of throughput_test_mib MiB;
// the rates (Mbit/s) go to up and down. 0 or a failure code.
int winsvc_bandwidth(Settings& settings, double& up, double& down, int slot);

}  // namespace vorn
