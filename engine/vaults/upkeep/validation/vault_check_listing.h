// Inside the vault validation and clean-up only: the first half both checks
// share. The slot's Blocks rows are counted and its data folder is listed
// into the blocks it holds, sorted by digest (a listing that is not complete
// ends the check).
#pragma once
#include <cstdint>
#include <string>

#include "engine/foundation/config/settings.h"
#include "engine/vaults/core/held_blocks.h"

namespace vorn {

struct VaultCheck {
  Settings& s;
  int slot;
  std::string name;     // the vault's name in the log lines
  std::string& status;  // the status text of the check
  bool validating;      // validateVDB (else shrinkVDB)
  std::string folder;
  uint64_t rows = 0, bytes = 0;
  HeldBlocks held;
  int sqlError = 0;  // the first SQLite code met

  VaultCheck(Settings& settings, int slotNumber, const std::string& vaultName, std::string& statusText, bool validate);
  ~VaultCheck();  // drops the scratch table an earlier version's check kept in the database
  VaultCheck(const VaultCheck&) = delete;
  VaultCheck& operator=(const VaultCheck&) = delete;

  bool remote() const { return slot != 0; }
};

// Counts the rows and bytes of Blocks. 0, or CheckResult::kBlocksQueryFailed.
[[nodiscard]] int countCheckedBlocks(VaultCheck& c);
// Lists the data folder into held. 0; for an incomplete listing (nothing
// may be judged on its strength) CheckResult::kNotListed with an Error line
// for the validation, CheckResult::kListingFailed with a Fatal Error line for
// the clean-up; a listing the run's stop broke off is CheckResult::kStopped
// with no such line (the vault is no less available for it). A complete
// listing that holds nothing stops the clean-up with CheckResult::kLocalEmpty
// or CheckResult::kRemoteEmpty; the validation finds it unavailable through
// checkLookShowsVault.
[[nodiscard]] int listCheckedVault(VaultCheck& c);
// 0 when the listing, which found `found` of the rows, shows the vault
// (vaultLookShowsVault); else an Error line that names the vault as
// unavailable and CheckResult::kNotListed: nothing is dropped or deleted.
[[nodiscard]] int checkLookShowsVault(const VaultCheck& c, uint64_t found);
// The lines and status of a listing, for a local folder that is not listed
// (its listing mark stands): the sizes of one slice of its blocks, of
// slices in all, are read instead.
void announceUnlistedFolder(VaultCheck& c, uint32_t slice, uint32_t slices);

}  // namespace vorn
