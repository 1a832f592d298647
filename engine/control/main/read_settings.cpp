// The run's settings: readINI, and the encryption key of the computer whose
// backups a restore from another catalogue reads.
#include "engine/control/main/engine_startup.h"
#include "engine/foundation/keys/keychain.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/setup/read_ini.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

// The key chain of that computer, as its catalogue retrieval left it in the
// cache: its encryption key (still enciphered) replaces the run's own. When
// it cannot be read the run's own key stays.
void takeSourceEncryptionKey(Settings& s) {
  const std::string path =
      platform::joinPath(s.config.cache, "restore/" + s.config.account + "/settings/" + s.config.domain + "/" +
                                             s.config.computer + "/" + s.config.baseName + ".key");
  Settings source;
  source.config.path = s.config.path;
  source.config.baseName = s.config.baseName;
  source.config.crypto = s.config.crypto;
  if (readKeyChain(source.config, source.secrets, path) != 0) return;
  s.secrets.EKey = source.secrets.EKey;
  logMessage(nullptr, kLogDebug, "Updated EKEY for restoreComputer=[%s] restoreDomain=[%s]", s.config.computer.c_str(),
             s.config.domain.c_str());
}

}  // namespace

int readRunSettings(EngineRun& run) {
  Settings& s = run.settings;
  const bool fromSource = !run.restoreDomain.empty() && !run.restoreComputer.empty();
  if (fromSource)
    logMessage(nullptr, kLogDebug, "Calling readINI with restoreComputer=[%s] restoreDomain=[%s]",
               run.restoreComputer.c_str(), run.restoreDomain.c_str());
  // readINI gives the record the source's names and hands back this
  // computer's in the two strings.
  int rc = readINI(s, run.quiet, run.restoreDbDir, fromSource ? &run.restoreDomain : nullptr,
                   fromSource ? &run.restoreComputer : nullptr, run.criticalFolderFailed, run.localVaultFailed);
  if (run.restoreArgsGiven && (rc == 0 || rc == kReadIniFolderFailure)) takeSourceEncryptionKey(s);
  return rc;
}

}  // namespace vorn
