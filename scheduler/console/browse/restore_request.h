// The console's restore start: the destination check that comes before the
// engine is run.
#pragma once
#include <string>

#include "engine/foundation/config/settings.h"

namespace vorn::console::browse {

// A restore destination the console accepts: absolute, no ".." step, not
// the root; its longest existing part a folder (so the rest can be
// created); and neither inside the local vault folder nor holding it, links
// followed (a restore must never write into the vault's own objects).
bool isRestoreDestination(const SettingsConfig& config, const std::string& destination);

}  // namespace vorn::console::browse
