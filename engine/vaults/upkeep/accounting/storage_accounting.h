// How much is selected, restorable and stored, and the remote storage quota
// of INI `quotamb`.
//
// Vaults counted: slot 0 when INI `dolocal` is set; slot s (1 to 7) when its
// `rindices` bit and its backup-vault flag are set. Storage vaults are the
// slots 1 to 7 with their `rindices` bit and the storage-vault flag; each
// holds the shared figure once, so the remote total is the remote bytes plus
// the shared figure times the storage vaults, in the summary and in the quota
// alike.
//
// The status rows live above the vault code: the status writers install
// them in the run's sinks (settings.run.sinks.storage) at start-up; without
// them (in tests that install nothing) nothing is recorded and the figures
// are still computed and logged.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/foundation/config/settings.h"
#include "engine/vaults/core/listing_progress.h"
#include "platform/result_codes.h"

namespace vorn {

// Results of calc_storage_bytes (the failures each logged at level 5), and
// the one of its own of the storage report and the quota check.
enum class StorageResult : int {
  kMeasured = 0,
  kSelectedQuery = -2,      // the walk of the selected files failed
  kRestorableStep = -3,     // restorable or shared-storage query gave no row
  kRestorablePrepare = -4,  // restorable or shared-storage query did not prepare
  kSharedStep = -5,         // the walk of the shared files failed
  kSharedPrepare = -6,      // the walk of the shared files did not prepare
  // A vault counted towards the remote total, or every vault counted, could
  // not be measured: the stored total is unknown, and no quota can be checked
  // against it.
  kNotMeasured = -8,
};

// Results of vault_block_totals besides 0 and the listing's own codes.
enum class BlockTotalsResult : int {
  kNoRow = platform::code(platform::Result::Failed),
  kPrepare = -2,
};

// The number a job's result keeps for r.
[[nodiscard]] constexpr int storageCode(StorageResult r) { return static_cast<int>(r); }
[[nodiscard]] constexpr int storageCode(BlockTotalsResult r) { return static_cast<int>(r); }

struct StorageFigures {
  uint64_t selectedFiles = 0, selectedBytes = 0;          // each file once, newest size
  uint64_t restorableVersions = 0, restorableBytes = 0;   // every version
  uint64_t sharedFiles = 0, sharedBytes = 0;              // files of the sharing feature
  uint64_t sharedStorage = 0;                             // what one storage vault holds of them
  uint64_t remoteBytes = 0, localBytes = 0;               // stored, after compression and de-duplication
  // Vaults asked and vaults that answered; of them the remote ones.
  int vaultsCounted = 0, vaultsMeasured = 0, remoteCounted = 0, remoteMeasured = 0;
};


// Is the slot counted in the storage figures? Is it a storage vault?
bool storageCountedSlot(const SettingsConfig& config, int slot);
bool storageVaultSlot(const SettingsConfig& config, int slot);

// Blocks and bytes stored in the slot: from its vault database (a slot
// without an open database gives 0 and zero counts), or by listing its data
// folder through the vault dispatch (a method that stores nothing gives 0
// and zero counts). 0; a BlockTotalsResult; or the listing's failure code.
[[nodiscard]] int vault_block_totals(Settings& settings, uint64_t& blocks, uint64_t& bytes, int slot, bool useVaultDB);

// Fills the figures: every counted vault first (one that cannot be measured
// is left out with a warning), then, when at least one answered, the fs.db
// figures. kMeasured, or the fs.db query that failed (figures computed so far
// are kept). A database on disk with no transaction open is read whole only
// when it changed since its figures were last read (figures_memo.h).
[[nodiscard]] StorageResult calc_storage_bytes(Settings& settings, StorageFigures& figures, bool useVaultDBs);

// The remote total: remote bytes plus the shared figure once per storage
// vault.
uint64_t storage_remote_total(const SettingsConfig& config, const StorageFigures& figures);

// The storage report. Level 17 with shortForm, else 19. Saves the catalogues,
// with record writes the stage "storage"; the long form (shortForm clear and
// longForm set) or the short form; with record the Storage row; and the
// portal's three storage figures. 0; the calc_storage_bytes failure, or
// StorageResult::kNotMeasured when vaults were counted and none answered: then
// nothing is printed or recorded (a total of 0 would be false); -707 when an
// exception was trapped.
[[nodiscard]] int storage_summary(Settings& settings, bool shortForm, bool record, bool final, bool update,
                                  bool longForm, bool lastScan);

// The quota check before a job that stores data. remaining: all ones without
// a quota, else the bytes left below it (0 when exceeded); exceeded and
// `quotaExceeded` are set when the remote total reaches `quotamb` MiB. 0; the
// calc_storage_bytes failure; StorageResult::kNotMeasured when the remote total is
// not known (a remote vault counted towards it, or every vault, could not be
// measured) -- the job must not run past a quota it cannot check.
[[nodiscard]] int check_quota(Settings& settings, bool& exceeded, uint64_t& remaining);

}  // namespace vorn
