// The steps of engine_main's start-up, in the order it runs them.
#pragma once
#include "engine/control/run/engine_run.h"

namespace vorn {

// Sets the run's groups from its operation: quiet, needsVaults, the
// throughput test size, iniImportRun, statusDBNeeded.
void classifyRun(EngineRun& run);

// The instance check. Another engine running from the program folder, or
// holding its engine lock, makes this one stop before it reads or touches
// anything: the line is printed and -55 returned. 0 otherwise, with the lock
// held for the rest of the run.
[[nodiscard]] int refuseSecondEngine(EngineRun& run);

// Reads the settings (readINI with the run's restore source) into the record.
// The result of readINI; the run's critical-folder and local-vault flags are
// set from it.
[[nodiscard]] int readRunSettings(EngineRun& run);

// What the start-up decided.
enum class StartOutcome {
  kDispatch,  // run the operation
  kEnding,    // go to the ending with run.result
};

// The rest of the start-up after the settings were read: the stale temporary
// files of earlier runs removed; for a non-quiet run
// the CA bundle, the upgrade check, the header lines, the session, the
// critical folders, the vault tests and the vault upgrade check; then the
// argument lines of the debug log.
StartOutcome startRun(EngineRun& run);

// The process privileges the engine asks for; logs the outcome.
[[nodiscard]] bool enable_backup_privilege();

}  // namespace vorn
