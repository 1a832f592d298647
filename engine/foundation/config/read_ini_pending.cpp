// The account a run works under and the pending settings file, which readINI
// applies after the INI file.
#include "engine/foundation/config/ini.h"
#include "engine/foundation/config/settings_life.h"
#include "engine/foundation/config/vault_slot_rule.h"
#include "engine/foundation/log/logger.h"
#include "platform/fs/files.h"
#include "platform/host/identity.h"

namespace vorn {

void setProcessAccount(SettingsConfig& config) {
  config.processAccount = platform::userName();
  if (config.processAccount.empty()) config.processAccount = "LocalSystem";
}

bool applyPendingSettings(Settings& s, bool iniImportRun) {
  if (s.config.iniPath.empty()) return false;
  std::string pending = s.config.iniPath;
  pending.back() = 'p';  // "<base>.inp"
  platform::FileInfo fi = platform::statPath(pending);
  if (fi.exists && (!iniImportRun || fi.size == 0)) return false;
  bool applied = false;
  if (fi.exists) {
    // A file that cannot be read or decoded applied nothing: it stays as it
    // is rather than being emptied.
    const int rc = parseINI(s.config, pending);
    if (rc == -1 || rc == -3) return false;
    // The pending values reach the INI file before the pending file is
    // emptied, so that a run which stops later does not lose them; when they
    // cannot be written, the pending file stays for the next "-ini" run.
    if (writeINI(s.config) != 0) return true;
    applied = true;
  }
  if (const platform::FileResult emptied = platform::writeFileAtomic(pending, "", 0600); !emptied.ok())
    logMessage(nullptr, kLogWarning, "could not empty %s", emptied.describe().c_str());
  return applied;
}

}  // namespace vorn
