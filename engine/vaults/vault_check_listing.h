// Inside the vault validation and clean-up only: the first half both checks
// share. The slot's Blocks rows are counted, its data folder is listed (a
// listing that is not complete ends the check) and, where asked, the listing
// is loaded into the scratch table DSTBlocks of the slot's database, which
// is dropped again when the check ends.
#pragma once
#include <cstdint>
#include <string>

#include "engine/foundation/config/settings.h"
#include "engine/vaults/vault_listing.h"

namespace vorn {

struct VaultCheck {
  Settings& s;
  int slot;
  std::string name;     // the vault's name in the log lines
  std::string& status;  // the status text of the check
  bool validating;      // validateVDB (else shrinkVDB)
  std::string folder;
  uint64_t rows = 0, bytes = 0;
  VaultListing listing;
  int sqlError = 0;  // the first SQLite code met

  VaultCheck(Settings& settings, int slotNumber, const std::string& vaultName, std::string& statusText, bool validate);
  ~VaultCheck();  // drops the scratch table
  VaultCheck(const VaultCheck&) = delete;
  VaultCheck& operator=(const VaultCheck&) = delete;

  bool remote() const { return slot != 0; }
};

// Counts the rows and bytes of Blocks. 0, or kCheckBlocksQueryFailed.
int countCheckedBlocks(VaultCheck& c);
// Lists the data folder. 0; kCheckListingFailed (incomplete listing: nothing
// may be removed on its strength). A complete listing that holds nothing is
// the vault's content for the validation (every row goes); the clean-up
// stops on it with kCheckLocalEmpty or kCheckRemoteEmpty.
int listCheckedVault(VaultCheck& c);
// Loads the listing into DSTBlocks with its index. 0, or the SQLite code.
int loadCheckedListing(VaultCheck& c);

}  // namespace vorn
