// Emptying the cache folder at the end of a run.
#pragma once
#include "engine/foundation/config/settings.h"

namespace vorn {

// Is the cache folder one of the engine's own scratch folders? Only when the
// engine made it (the marker it writes on creating it) or it is the program
// folder's own cache; and never when it is, or lies above, the program
// folder, the logs folder or a vault folder: emptying it would take the
// settings, the key chain, the catalogues or the backups with it.
bool cacheFolderMayBeEmptied(const SettingsConfig& config);

// Deletes the engine's temporary files in the cache folder and, when the
// folder may be emptied, every other plain file in it. A folder that holds
// the program, logs or vault folder, or other files the engine did not make,
// is named in one warning.
void emptyCacheFolder(const SettingsConfig& config);

}  // namespace vorn
