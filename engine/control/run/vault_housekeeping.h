// Gives the vault housekeeping (engine/vaults/upkeep/housekeeping_sink.h) the
// session status writers, the account-key encryption and the upgrade check.
#pragma once

namespace vorn {

void installHousekeepingSink();

}  // namespace vorn
