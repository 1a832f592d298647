// Upgrade files from the vaults: whatever is placed in this computer's
// upgrade folder of a vault (remotePaths upgrade) is taken into the program
// folder at the next start and removed from the vault.
//
// Only the settings files of this installation are taken: <base>.key,
// <base>.ini, <base>.sel and <base>.rkey, by their exact names. A program
// file (<base>, <base>_scheduler, <base>_gui, with or without ".exe") is
// taken only with a signature checked against an upgrade public key, which
// this build does not have: such files are refused, with a Warning, and left
// in the vault. Every other name (a path, "..", the throughput test object,
// anything else) is refused the same way.
//
// A taken file replaces the program folder's file atomically, after a copy
// of the old one is kept in the "upgraded" folder under a time-stamped name.
// A key chain or INI file takes effect at once; one that does not load is
// replaced by the kept copy again and read again, and the run goes on. The
// vault's object is removed only after it was downloaded and applied.
#pragma once
#include <string>

#include "engine/foundation/config/settings.h"

namespace vorn {

enum class UpgradeFile {
  kRefused,      // not a name this installation takes
  kProgram,      // a program file: needs a verified signature
  kKeyChain,     // <base>.key
  kSettings,     // <base>.ini
  kSelections,   // <base>.sel
  kSealedKeys,   // <base>.rkey
};
UpgradeFile upgradeFileKind(const Settings& settings, const std::string& name);

// The result of the last listing of the local vault or removal from a
// vault, or the number of failed downloads; -707 after a trapped fault.
int retrieve_vault_upgrade(Settings& settings);

}  // namespace vorn
