// The links of a restore run: each made a symbolic link with its stored
// target text (a mount point an empty folder) once the files are done.
// Internal to the restore run.
#pragma once
#include <vector>

#include "engine/runs/restore/restore_query.h"

namespace vorn {

struct RestoreRun;

// The links once the files are done, numbered after them in list order: on
// the restore threads a folder at a time, as the files (in turn with INI
// threads 0). A stop ends the taking of new ones.
void restoreLinks(RestoreRun& st, const std::vector<LinkRow>& links);

}  // namespace vorn
