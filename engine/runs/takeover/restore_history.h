// The restore histories of every computer of the account, copied from a
// vault into the restore area of the cache, where the restores that name a
// domain, a computer and a catalogue folder and the console's restore pages
// find them:
//
//   <cache>/restore/<account>/meta/<domain>/<computer>/      fs.rdb (as
//       fetched), fs.db (decrypted), vault<ss><mm>.db of each remote slot
//   <cache>/restore/<account>/settings/<domain>/<computer>/  <base>.rkey (as
//       fetched), <base>.key (decrypted)
//
// The area holds decrypted key chains: every folder made in it is the
// owner's alone (0700) and every key chain file 0600.
#pragma once
#include <string>

#include "engine/foundation/config/settings.h"

namespace vorn {

// The folder of the restore area for a kind ("meta", "settings") and a
// computer.
std::string restoreAreaFolder(const SettingsConfig& config, const std::string& kind, const std::string& domain,
                              const std::string& computer);

// Rebuilds the meta part of the restore area from the chosen vault (the
// settings part is overwritten file by file), then lays the local vault
// folder's copies over it when the run uses one: a computer found only
// there gets its folders too. 0; 1 when no vault can be read (its line is
// printed); 87 when the run has no cache folder, or the account or this
// computer's names are not plain names; otherwise the code of the first
// step that failed, while every other computer is still retrieved.
[[nodiscard]] int retrieveRestoreHistory(Settings& settings);

}  // namespace vorn
