// The catalogue's folders in a restore run: those below the selections made
// (empty ones included) while the files are restored, and the folders a
// selection covers given their modes, owners and groups once everything
// below them is in place (restore_ownership.h). Internal to the restore run.
#pragma once
#include <string>
#include <vector>

#include "engine/runs/restore/restore_selection.h"

namespace vorn {

struct RestoreRun;

// Once every file and link is in place, the folders get their modes,
// owners and groups, each after the folders below it: a folder that keeps
// its owner out (no write or search permission) stops nothing then. The
// folders of one depth, none below another, are done at once on the
// restore threads (in turn with INI threads 0), the deepest first. A
// folder that is not there (nothing of it was restored) is passed over.
void finishFolders(RestoreRun& st, const std::vector<PreparedSelection>& sels);

// The catalogue's folders below the selections, empty ones included, as
// the targets to make (without a closing '/').
std::vector<std::string> selectedFolders(RestoreRun& st, const std::vector<PreparedSelection>& sels);

// Makes the folders of the targets (selectedFolders) and the folders on the
// way to them; one that cannot be made fails each item restored into it. A
// stop ends the making.
void makeFolders(RestoreRun& st, const std::vector<std::string>& targets);

}  // namespace vorn
