// Upgrade files from the vaults: whatever is placed in this computer's
// upgrade folder of a vault (remotePaths upgrade) is taken into the program
// folder at the next start and removed from the vault.
//
// Whoever can write a vault can write there, so only the settings files of
// this installation are taken: <base>.key, <base>.ini, <base>.sel and
// <base>.rkey, by their exact names, each only with its detached Ed25519
// signature <name>.sig beside it that checks against the upgrade public key
// (INI upgradekey), as self-upgrade packages are checked. Without a key,
// without a signature or with one that does not verify the file is refused
// with a Warning and left in the vault. A new INI file must also load and
// name an organization; its before and after commands are set aside, never
// brought into force. Program files (<base>, <base>_scheduler, <base>_gui,
// with or without ".exe") come only with the self-upgrade and are refused
// here, as is every other name (a path, "..", the throughput test object,
// anything else).
//
// A taken file replaces the program folder's file atomically, after a copy
// of the old one is kept in the "upgraded" folder under a time-stamped name.
// A key chain or INI file takes effect at once; one that does not load is
// replaced by the kept copy again and read again, and the run goes on. The
// vault's object and its signature are removed only after it was downloaded
// and applied.
#pragma once
#include <string>

#include "engine/foundation/config/settings.h"

namespace vorn {

enum class UpgradeFile {
  kRefused,      // not a name this installation takes
  kProgram,      // a program file: only the self-upgrade brings those
  kKeyChain,     // <base>.key
  kSettings,     // <base>.ini
  kSelections,   // <base>.sel
  kSealedKeys,   // <base>.rkey
};
UpgradeFile upgradeFileKind(const SettingsConfig& config, const std::string& name);

// The first failed download's result when a download failed, else the
// result of the last listing of the local vault or removal from a vault;
// -707 after a trapped fault. failedDownloads, when given, receives the
// number of downloads that failed.
[[nodiscard]] int retrieve_vault_upgrade(Settings& settings, int* failedDownloads = nullptr);

}  // namespace vorn
