// Interim: the settings of a run until the complete readINI is merged.
#include "engine/control/engine_startup.h"
#include "engine/control/run_flags.h"
#include "engine/foundation/host_facts.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/settings_life.h"
#include "engine/foundation/status_db.h"
#include "platform/files.h"

namespace vorn {

int readRunSettings(EngineRun& run) {
  Settings& s = run.settings;
  ReadIniOptions options;
  options.quiet = run.quiet;
  options.iniImportRun = iniImportRun.load();
  ReadIniBasicResult basic;
  int rc = readINIBasic(s, options, basic);
  setFatalFlagTarget(&s.fatalFlag);
  setDebugLogging(s.debug);
  if (rc != 0) return rc;
  setSessionLogPath(s.log);
  gatherHostFacts(s);
  // Folder results 1 and 2 let the set-up finish and then return -800; result 5 only marks the
  // local vault as failed and can still return 0.
  run.criticalFolderFailed = basic.folders == 1 || basic.folders == 2;
  run.localVaultFailed = basic.folders == 5;
  // Opened before the folder result is returned, so a status database that fails to open gives -14
  // even when a critical folder failed too.
  if (openStatusDB(platform::joinPath(s.path, "status.db"), s.statusDB) != 0) return -14;
  return run.criticalFolderFailed ? -800 : 0;
}

}  // namespace vorn
