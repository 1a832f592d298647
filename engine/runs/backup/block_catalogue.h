// Recording a cut file version in the catalogues, once every block it names
// is stored: its block sequence in the Inodes table of each vault database
// its new blocks went to, its whole-file digest in fs.db's Sums table, and
// the version in Files (which ends its pending state).
//
// Each database gets one transaction of its own, held under the handle's
// lock from BEGIN to END, so no worker's rows ever join another's
// transaction. A failure rolls its transaction back; the version's Files row
// is written last, so a file whose rows could not all be written stays
// pending and is taken again by the next run.
#pragma once
#include <cstdint>

#include "engine/foundation/config/settings.h"
#include "engine/runs/backup/block_dedup.h"
#include "engine/runs/backup/block_store.h"

namespace vorn {

// 0, or the failure (logged).
[[nodiscard]] int recordFileVersion(Settings& settings, const VaultsInUse& vaults, const BlockList& list,
                      const DedupRequest& request);
// The two halves of recordFileVersion, for a recorder that runs them on two
// threads one after the other: the block rows queued by the batch and the
// Inodes rows in the vault databases; then, only once the first half
// succeeded, the Sums and Files rows in fs.db. 0, or the failure (logged).
[[nodiscard]] int recordFileBlocks(Settings& settings, const VaultsInUse& vaults, const BlockList& list);
[[nodiscard]] int recordFileVersionRows(Settings& settings, const BlockList& list, const DedupRequest& request);

}  // namespace vorn
