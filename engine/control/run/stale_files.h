// What a killed run leaves behind: temporary files of the engine's own
// naming, removed at the start of the next run.
#pragma once
#include "engine/foundation/config/settings.h"

namespace vorn {

// Removes the part files of earlier processes (part_files.h) and, from the
// program and cache folders, the temporary names of the atomic writes
// ("<name>.tmp-<pid>-<n>") and copies (".vorn-copy-<pid>-<n>.tmp") whose
// process no longer runs. Names that only look alike are left alone. Called
// by an engine that holds the program folder's engine lock.
void removeStaleTemporaryFiles(const Settings& settings);

}  // namespace vorn
