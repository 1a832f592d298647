// Gives the run's vault housekeeping (engine/vaults/upkeep/housekeeping_sink.h)
// the session status writers, the account-key encryption and the upgrade
// check.
#pragma once

namespace vorn {

struct Settings;

void installHousekeepingSink(Settings& settings);

}  // namespace vorn
