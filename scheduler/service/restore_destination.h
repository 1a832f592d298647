// Where a restore goes unless the person says otherwise, the same for the
// console's pages and the management portal's restore trees.
#pragma once
#include <string>

#include "engine/foundation/config/settings.h"

namespace vorn::service {

// "restored" in the home folder of the service's account (from the user
// database). Not the program folder (whose files a restore could then mix
// with its own, and which the service's account owns with the vault beside
// it), not a shared temporary folder (where other local users could read
// what is restored or plant links on the path first, and which may be
// cleared at start-up). A home that is missing, the root or inside the
// program folder gives "/restored".
std::string restoreFolderBase(const SettingsConfig& config);

// "<restoreFolderBase>/<domain>/<computer>/YYYYMMDD_hhmmss" at the local
// time now.
std::string defaultRestoreDestination(const SettingsConfig& config, const std::string& domain,
                                      const std::string& computer);

}  // namespace vorn::service
