// Emptying the cache folder at the end of a run.
#pragma once
#include "engine/foundation/config/settings.h"

namespace vorn {

// Is the cache folder one of the engine's own scratch folders? Not when it is,
// or lies above, the program folder, the logs folder or a vault folder:
// emptying it would take the settings, the key chain, the catalogues or the
// backups with it.
bool cacheFolderMayBeEmptied(const Settings& settings);

// Deletes the engine's temporary files in the cache folder and, when the
// folder may be emptied, every other plain file in it. A folder that may not
// be emptied is named in a warning.
void emptyCacheFolder(const Settings& settings);

}  // namespace vorn
