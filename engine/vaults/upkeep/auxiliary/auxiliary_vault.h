// The auxiliary vault: a second copy of the local vault's tree of this
// program, `vault`/<base> mirrored into `auxiliary`/<base> (another disk,
// for instance). The copy pass stores every file that is missing or differs
// in size or modify time there (a copy takes its source's modify time, so a
// file rewritten at the same size is copied again); the prune pass deletes
// what the local tree no longer holds. Only what a complete listing of the
// local folder shows gone is deleted: a local folder that cannot be read
// deletes nothing below it, and the prune does not run at all when the
// local tree itself cannot be read. Links are never followed, in either
// tree; a link in the auxiliary copy is removed as a link.
#pragma once
#include <cstdint>
#include <string>

#include "engine/foundation/config/settings.h"

namespace vorn {

// 0 done or not due (INI doauxiliary, dolocal, auxiliary and vault all set);
// 3 the copy pass failed; 4 the prune pass failed or did not run because the
// local tree could not be read.
[[nodiscard]] int sync_auxiliary_vault(Settings& settings);

// The two passes over one folder pair. count goes on across both passes of a
// call (progress). 0, or the Windows error that ended the walk.
[[nodiscard]] int copy_folder_to_auxiliary(Settings& settings, const std::string& source, const std::string& target,
                                           uint64_t& count);
[[nodiscard]] int prune_auxiliary_folder(Settings& settings, const std::string& auxiliary, const std::string& local,
                                         uint64_t& count);

}  // namespace vorn
