// Where a restore may write: the one check that every way of starting a
// restore goes through (the engine's restore options themselves, the
// console's restore, the management portal's restore and the engine
// command lines it sends).
#pragma once
#include <string>

#include "engine/foundation/config/settings.h"

namespace vorn {

// Whether an empty destination (the files back at their original paths)
// may be asked for: by root on the engine's own command line, not from the
// console or the portal, which name a folder.
enum class OriginalPaths { kAllowed, kRefused };

// Why a restore may not write below destination; empty when it may. A
// destination must be an absolute path with no ".." step and no control
// character; in canonical form (links followed, as the restore's walk to
// it follows root's own) not the root folder (in any spelling: "/.", "//",
// a link to "/"); neither as given nor in canonical form in /proc, /sys or
// /dev; its longest existing
// part a folder (the rest is made); and neither inside the local vault
// folder nor holding it (a restore must never write over the vault's own
// objects).
[[nodiscard]] std::string restoreDestinationRefusal(const SettingsConfig& config, const std::string& destination,
                                                    OriginalPaths originals);

}  // namespace vorn
