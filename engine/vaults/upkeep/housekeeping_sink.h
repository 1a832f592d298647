// What the vault housekeeping (archives, the auxiliary mirror, the upgrade
// retrieval) needs from the layers above the vaults: the session's stage and
// touch, the account-key file encryption of the runs, and the software
// upgrade check of the command line. The command line installs them once at
// start in the run's sinks (settings.run.sinks.housekeeping, run_sinks.h).
// Without them the stage and touch do nothing and the encryption fails, so
// nothing that should leave the machine encrypted ever leaves it plain.
// Beside it the retention stage, which retention and the self-healing
// checks report through the retention sink (settings.run.sinks.retention).
#pragma once
#include <string>

#include "engine/foundation/config/settings.h"

namespace vorn {

int housekeepingStage(Settings& settings, const std::string& stage);
int housekeepingTouch(const RunState& run);
// Result::NotBuilt while no encryption is installed.
[[nodiscard]] int housekeepingEncrypt(Settings& settings, const std::string& in, const std::string& out, int level);
int housekeepingUpgradeCheck(Settings& settings);

// What retention reports to the layers above the vaults (the stage
// "retention" and the legacy portal's record of type 6) goes to the run's
// sink (settings.run.sinks.retention), installed by the command line;
// without it nothing is reported.
int retentionStatus(Settings& settings);

}  // namespace vorn
