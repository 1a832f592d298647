// Reading the settings of a run, up to what needs the key chain and the
// databases.
#include "engine/foundation/time/dates.h"
#include "engine/foundation/config/ini.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/settings_life.h"
#include "engine/foundation/config/vault_slot_rule.h"
#include "platform/files.h"
#include "platform/identity.h"

namespace vorn {

void setProcessAccount(Settings& s) {
  s.processAccount = platform::userName();
  if (s.processAccount.empty()) s.processAccount = "LocalSystem";
}

bool applyPendingSettings(Settings& s, bool iniImportRun) {
  if (s.iniPath.empty()) return false;
  std::string pending = s.iniPath;
  pending.back() = 'p';  // "<base>.inp"
  platform::FileInfo fi = platform::statPath(pending);
  if (fi.exists && (!iniImportRun || fi.size == 0)) return false;
  bool applied = false;
  if (fi.exists) {
    parseINI(s, pending);
    // The pending values reach the INI file before the pending file is
    // emptied, so that a run which stops later does not lose them; when they
    // cannot be written, the pending file stays for the next "-ini" run.
    if (writeINI(s) != 0) return true;
    applied = true;
  }
  platform::writeFileAtomic(pending, "", 0600);
  return applied;
}

int readINIBasic(Settings& s, const ReadIniOptions& options, ReadIniBasicResult& result) {
  result = {};
  resetSettings(s);
  setProcessAccount(s);
  setRunDefaults(s);
  setProgramIdentity(s);
  setDefaultFolders(s);

  if (options.quiet && !platform::pathExists(s.iniPath)) return -1;
  int rc = parseINI(s, s.iniPath);
  if (rc != 0) return rc;
  result.pendingApplied = applyPendingSettings(s, options.iniImportRun);

  normaliseFolders(s);
  if (s.organization.empty()) {
    logMessage(s.iniPath.c_str(), kLogFatal, "No organization specified in INI file [%s]", s.iniPath.c_str());
    return -7;
  }
  buildRemotePaths(s);
  buildVaultRemotePath(s);
  result.folders = initFolders(s, result.folderError);
  if (result.folders >= 5) dropSlotForRun(s, 0);
  s.log = sessionLogPath(s, currentTime(false));
  return 0;
}

}  // namespace vorn
