// The account-wide layout of a vault as the take-over, the restore histories
// and the computer list read it: every computer of the account archives its
// catalogues into <base>/<account>/meta/<domain>/<computer> and its settings
// into <base>/<account>/settings/<domain>/<computer> (lower case, '/'
// separators; vault_archive.h writes them), inside the local vault folder
// for slot 0 and as object folders for slots 1 to 7.
//
// Domain and computer names come from vault listings or from the command
// line and end up as folder names on this machine: only a plain name is ever
// used (localNameSafe).
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/config/settings.h"
#include "engine/vaults/core/vault_listing.h"

namespace vorn {

// No vault to read the account's folders from.
constexpr int kNoHistoryVault = -1;

// The vault the account's folders are read from: among the remote slots the
// run uses with their backup flag set, the one with the highest download
// rate measured at start-up (above 0; the lower slot wins a tie). A run
// without such a slot reads the local vault folder when it uses one, since a
// vault folder shared by the account's computers holds the same layout.
// kNoHistoryVault when neither is there.
int chooseHistoryVault(const Settings& settings);

// The slot's display name ("Local" for the local vault folder).
const char* historyVaultName(const SettingsConfig& config, int slot);

// "<base>/<account>/<kind>" in lower case; with a domain (and a computer) the
// folder of that domain (computer) below it. kind is "meta" or "settings".
std::string accountFolder(const SettingsConfig& config, std::string_view kind, std::string_view domain = {},
                          std::string_view computer = {});
// The same folder as the slot names it: inside the local vault folder for
// slot 0, as it is for a remote slot.
std::string slotFolder(const Settings& settings, int slot, const std::string& folder);
// An object of a folder of slotFolder.
std::string slotObject(const std::string& folder, const std::string& name);

// Is the name fit to become one folder or file name on this machine: not
// empty, not "." or "..", no '/' or '\', no drive form ("c:"), no control
// character, at most 255 bytes?
bool localNameSafe(std::string_view name);

// Lists the folder of the slot: 0 with the listing, or the listing's
// failure. A method that stores nothing lists nothing, with 0.
[[nodiscard]] int listAccountFolder(Settings& settings, int slot, const std::string& folder, VaultListing& listing);

// The folder names a listing holds: the part of each name before its first
// '/' (an S3 listing names every object below the folder), each once, in
// byte order. Names that are not localNameSafe are left out and logged.
std::vector<std::string> listedFolderNames(const VaultListing& listing, const char* what);

// The vault databases that travel with a computer's catalogue and that this
// machine reads: "vault<ss><mm>.db" of each remote slot the run uses (<mm>
// this machine's method of the slot), slot 1 to 7 in ascending order.
struct VaultDatabaseName {
  int slot;
  std::string name;
};
std::vector<VaultDatabaseName> remoteVaultDatabases(const Settings& settings);

// Is the run being stopped (cancel or fatal flag)?
bool historyStopped(const RunState& run);

}  // namespace vorn
