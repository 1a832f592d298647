// Which engine command lines the management portal may run (CMDLINE). The
// portal names the engine's arguments; they go to the engine as an argument
// vector, never through a shell, and only options on this list run.
#pragma once
#include <string>
#include <vector>

#include "engine/foundation/config/settings.h"

namespace vorn::remote {

// True when args (the engine's arguments, its option first) may run. Always
// allowed: backups, scans, tests, listings, synchronisation and restores that
// do not overwrite, into a destination every restore may write to
// (restore_destinations.h; never the original paths). Restores that overwrite, support mail with "confirm"
// (to an address the portal names) and the upgrades (-checkupgrade too)
// need their bit in INI rmgrallow. Everything else (keys, passwords, settings, SQL, archives,
// another computer's take-over) is refused; why says which rule refused.
[[nodiscard]] bool rmgrCommandAllowed(const SettingsConfig& config, const std::vector<std::string>& args,
                                      std::string& why);

}  // namespace vorn::remote
