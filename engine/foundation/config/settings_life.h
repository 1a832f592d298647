// The life cycle of the settings record: emptied to its first defaults,
// filled from the program's identity, the INI file and a pending settings
// file, and given its working folders.
#pragma once
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "engine/foundation/config/settings.h"

namespace vorn {

// A fresh record: the configuration at its first defaults (resetConfig), no
// secret, no catalogue. Open databases are not closed here. Of the run state
// only the run's switches stay (clearRunFindings).
void resetSettings(Settings& s);
// A configuration with its first defaults: the day masks, a random backup
// time, pause times 09:00 and pausespeed 0.
void resetConfig(SettingsConfig& config);
// Clears what a settings read and the start-up tests learnt (the stop flags,
// the dropped slots, the throughputs, the local vault's state); the run's
// switches, set from the command line before the read, stay.
void clearRunFindings(RunState& run);

struct BackupTime {
  int32_t hour = 0, minute = 0;
};
// A 32-bit value of the system's cryptographic generator.
uint32_t cryptoRandom32();
// A backup time between 18:00 and 04:59: the minute from one draw, the hour
// drawn again while the time now (minutes since midnight) lies within the
// hour that follows it.
BackupTime drawBackupTime(int nowMinutes, const std::function<uint32_t()>& random32);

// The account the engine runs under ("LocalSystem" when it has no name).
void setProcessAccount(SettingsConfig& config);
// The defaults a run starts from (those the record's own defaults do not set).
void setRunDefaults(SettingsConfig& config);
// Base name, program folder and INI path of the running program.
void setProgramIdentity(SettingsConfig& config);
// cache, logs and vault inside the program folder.
void setDefaultFolders(SettingsConfig& config);
// Trailing slashes off the program folder, cache and logs, and off vault,
// auxiliary and plugins when they are set.
void normaliseFolders(SettingsConfig& config);
// remotePaths 1..7 (logs, upgrade, meta, settings, registration, storage,
// keys) of this computer: "<base>/<account>" in lower case, the folder's
// name, domain and computer.
void buildRemotePaths(SettingsConfig& config);
// remotePaths 0 (the vault folder) from the record's domain and computer,
// then all eight in lower case.
void buildVaultRemotePath(SettingsConfig& config);

// Creates the folder `relative` inside the local vault folder. The vault
// holds every stored block, so the vault folder and every folder made inside
// it are the owner's alone (0700); missing folders above the vault folder are
// made as createDirectoryPath makes parents. Results as createDirectoryPath's
// (183 when the folder is already there).
[[nodiscard]] uint32_t createVaultFolder(const SettingsConfig& config, const std::string& relative);

// Creates the working folders. 0 all present; 1 logs could not be made and
// now is "<path>/cache/logs"; 2 the same for cache ("<path>/cache/temp");
// 4 the auxiliary folder failed and doauxiliary is off; 5 the local vault
// folder, 6 plugins, 7..12 the vault's remote folders 1..7 (storage and keys
// both 12) failed. error is the Windows error of the failing creation, or of
// the last one (0 when nothing was left to create). The cache and the vault's
// folders are private (0700) when created here. The vault's folders are made
// only while slot 0 is in use (slotInUse).
[[nodiscard]] int initFolders(Settings& s, uint32_t& error);

// Claims the session log "<logs>/YYYYMMDD-hhmmss.html" by creating it, or
// "YYYYMMDD-hhmmss_NN.html" when another run of that second has the name.
std::string sessionLogPath(const Settings& s, const std::tm& now);

// The pending settings file "<base>.inp": on an "-ini" run a non-empty one is
// applied over the record (after the INI file, so its values win), written
// into the INI file and then emptied (one that cannot be read or decoded is
// left as it is); when missing it is created empty.
// True when pending values were applied.
[[nodiscard]] bool applyPendingSettings(Settings& s, bool iniImportRun);

}  // namespace vorn
