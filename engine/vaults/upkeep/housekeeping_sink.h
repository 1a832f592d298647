// What the vault housekeeping (archives, the auxiliary mirror, the upgrade
// retrieval) needs from the layers above the vaults: the session's stage and
// touch, the account-key file encryption of the runs, and the software
// upgrade check of the command line. The command line installs them once at
// start. Until then the stage and touch do nothing and the encryption fails,
// so nothing that should leave the machine encrypted ever leaves it plain.
#pragma once
#include <functional>
#include <string>

#include "engine/foundation/config/settings.h"

namespace vorn {

struct HousekeepingSink {
  std::function<int(Settings&, const std::string& stage, int retcode)> sessionStage;
  std::function<int()> sessionTouch;
  // Encrypts the file with the key every computer of the account derives
  // (base name and account), at the compression level: 0 or the failure.
  std::function<int(Settings&, const std::string& in, const std::string& out, int level)> encryptWithAccountKey;
  std::function<int(Settings&)> checkSoftwareUpgrade;
};
void setHousekeepingSink(HousekeepingSink sink);

int housekeepingStage(Settings& settings, const std::string& stage);
int housekeepingTouch();
// kResultNotBuilt while no encryption is installed.
int housekeepingEncrypt(Settings& settings, const std::string& in, const std::string& out, int level);
int housekeepingUpgradeCheck(Settings& settings);

}  // namespace vorn
