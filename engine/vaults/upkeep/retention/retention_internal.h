// Inside retention only: the roll-up of the vaults (retention_rollup.cpp).
#pragma once
#include <cstdint>
#include <string>

#include "engine/foundation/config/settings.h"

namespace vorn {

// Every vault in use loses the Inodes rows of contents no Files row uses
// (whatever the version's shareBytes marker), then the Blocks rows and
// objects of blocks no Inodes row uses. fs.db must be written back and
// closed: it is attached from fsPath. A vault whose database and fs.db look
// as its last complete roll-up left them (rollup_marks.h) is passed over;
// each complete roll-up marks them so. blocks counts the blocks removed,
// vaults the vaults rolled up. 0; the code of a failed step (-7 attach, -8
// the Inodes deletion, -9 the Blocks deletion, -10 the block query, -11
// detach), which ends the roll-up; else the count of objects that could not
// be deleted and of vault databases that could not be saved.
[[nodiscard]] int rollUpVaults(Settings& settings, const std::string& fsPath, uint64_t& blocks, int& vaults);

}  // namespace vorn
