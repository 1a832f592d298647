// Filling the settings record at the start of an engine run: the program's
// identity, the key chain, the INI file and its pending changes, the host
// facts, the working folders, the session log and the catalogue databases.
#pragma once
#include <atomic>
#include <string>

#include "engine/foundation/config/settings.h"
#include "platform/result_codes.h"

namespace vorn {


// Results of readINI besides 0, those of the key chain reader and those of
// parseINI (all passed on unchanged).
constexpr int kReadIniNoIni = platform::code(platform::Result::Failed);  // the INI file is missing or unreadable
constexpr int kReadIniNoOrganization = -7;
constexpr int kReadIniPublicIPTrap = -9;
constexpr int kReadIniKeyChainTrap = -11;
constexpr int kReadIniFSDB = -12;            // fs.db could not be opened
constexpr int kReadIniFSDBTrap = -13;
constexpr int kReadIniStatusDB = -14;        // status.db could not be opened
constexpr int kReadIniStatusDBTrap = -15;
constexpr int kReadIniVaultDB = -16;         // a vault database could not be opened
constexpr int kReadIniVaultDBTrap = -17;
constexpr int kReadIniCryptoDefaults = -18;  // <base>.keyconf exists but cannot be used
constexpr int kReadIniBadSourceName = -19;   // restore names that are no folder names
constexpr int kReadIniTrap = -715;
constexpr int kReadIniFolderFailure = -800;  // the logs or cache folder failed

// Fills the record from scratch (freeINI first, so open databases are closed)
// and opens status.db (checked: a damaged one counts as one that cannot be
// opened; a run without s.run.statusDBNeeded goes on without it, with a
// Warning), fs.db and one vault database per slot in use. quiet
// keeps the folder messages back and makes a missing INI file a plain -1.
// dbFolder, when not empty, holds fs.db and the vault databases instead of
// the program folder. When sourceDomain and sourceComputer are both given and
// not empty, the run restores that computer's backups from those databases:
// the record takes the source names (the vault folder is the source's, the
// other remote folders stay this computer's) and the two strings receive this
// computer's names. folderFailure: the logs or cache folder had to be
// replaced (the result is then -800, after the databases were opened);
// localVaultFailure: the local vault folder failed and the local vault is off
// (the result stays 0).
[[nodiscard]] int readINI(Settings& s, bool quiet, const std::string& dbFolder, std::string* sourceDomain,
            std::string* sourceComputer, bool& folderFailure, bool& localVaultFailure);

// The computer's own name and domain ("query_failed" for both when the host
// name cannot be read; "WORKGROUP" when the computer belongs to no domain).
void discoverComputerAndDomain(SettingsConfig& config);

// The billing code used when the INI has none: the base name without blanks,
// tabs and quotes, then the identifier of account and organization in
// upper-case hexadecimal.
std::string defaultBillcode(const SettingsConfig& config);

}  // namespace vorn
