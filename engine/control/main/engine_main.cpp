#include "platform/result_codes.h"
#include "engine/control/main/engine_main.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "engine/control/run/cache_cleaning.h"
#include "engine/control/cli/dispatcher.h"
#include "engine/control/main/engine_startup.h"
#include "engine/control/run/interrupts.h"
#include "engine/control/run/job_end.h"
#include "engine/control/portal/portal.h"
#include "engine/vaults/backends/winsvc/winsvc_status.h"
#include "engine/control/run/vault_housekeeping.h"
#include "engine/control/run/run_flags.h"
#include "engine/control/status/status_message.h"
#include "engine/control/status/status_permissions_row.h"
#include "engine/control/status/status_scan_rows.h"
#include "engine/control/status/status_session.h"
#include "engine/control/status/status_storage_rows.h"
#include "engine/control/status/status_wdi_row.h"
#include "engine/foundation/catalogue/fs_db_merge.h"
#include "engine/foundation/config/stop_request.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/settings_life.h"
#include "engine/foundation/setup/free_ini.h"
#include "engine/foundation/text/text.h"
#include "engine/selection/sources/sql_source.h"
#include "platform/errors.h"
#include "platform/exit_status.h"
#include "platform/fs/files.h"
#include "platform/process/program.h"
#include "platform/standins/registry.h"

namespace vorn {

namespace {

// libcurl's global initialisation and clean-up hold for the whole process
// and are not thread-safe: one lock for the process serialises them.
std::mutex g_curlLock;

long lastErrorValue() { return static_cast<long>(platform::getLastError()); }

// The run's sinks that every operation reports through, installed before
// anything runs; a backup, a restore and a synchronisation add their own as
// they start.
void installRunSinks(Settings& settings) {
  settings.run.sinks.merge = {
      [](Settings& s, const std::string& stage, int rc) { return status_session_stage(s.run, stage, rc); },
      [&settings] { return status_session_touch(settings.run); }};
  installRunStatusSink(settings.run);
  installScanStatusSink(settings.run);
  installImagingStatusSink(settings.run);
  installSqlDatabaseFileFinder(settings);
  installStorageStatusSink(settings.run);
  installHousekeepingSink(settings);
  legacy_set_error_count([](const Settings& s) { return status_error_count(s.run); });
}

// Reads the settings, runs the rest of the start-up and the operation. The
// run's result is left in run.result.
void startAndDispatch(EngineRun& run) {
  Settings& s = run.settings;
  const int rc = readRunSettings(run);
  reapplyInterrupts(s.run);
  run.result = rc;
  if (rc != 0) {
    if (!run.quiet) std::printf("readINI() returned error code %d\n", rc);
    // A job cannot run on settings that could not be read: it would test,
    // record and report nothing true. A critical folder that cannot be used
    // is reported by the start-up with its own code. Quiet operations (those
    // that write the settings among them) go on as long as nothing stopped
    // the run.
    const bool stopped = stopRequested(s);
    if (!run.criticalFolderFailed && (stopped || !run.quiet)) {
      std::printf("exiting\n");
      std::fflush(stdout);
      return;
    }
  }
  // Stopped while the settings were read: nothing more is started.
  if (interruptRequested()) return;
  if (startRun(run) == StartOutcome::kEnding) return;
  run.result = dispatchOperation(run);
}

// The session log is claimed as the run starts; a run that wrote no line
// leaves no empty file behind.
void removeUnwrittenLog(const std::string& log) {
  if (log.empty()) return;
  const platform::FileInfo info = platform::statPath(log);
  if (info.exists && info.isRegular && info.size == 0) (void)platform::removeFile(log);  // a leftover is harmless
}

// An exit status holds one byte: the full code goes to the session log
// whenever the status is not the code itself.
void logExitStatus(int code) {
  const int status = platform::exitStatusOfResult(code);
  if (status != code) logMessage(nullptr, -kLogInfo, "The engine ends with code %d (exit status %d)", code, status);
}

// The ending of every run that read its settings. The operation and its
// workers are done: the interruptions are recorded, and only then are the
// catalogues closed and the record emptied.
[[nodiscard]] int endRun(EngineRun& run) {
  Settings& s = run.settings;
  try {
    const int interrupted = recordInterrupts(s);
    if (interrupted != 0) run.result = interrupted;
    // A run a Fatal Error ended has failed, whatever its operation gave.
    if (run.result == 0 && s.run.fatalFlag.load() != 0) run.result = platform::code(platform::Result::Fatal);
    logMessage(nullptr, kLogDebug,
               run.shutdownMode ? "calling freeINI() and then will shutdown/restart"
                                : "calling freeINI() -- not shutdown/restart");
    emptyCacheFolder(s.config);
    (void)status_session_end_unwritten(s.run, run.result);  // a failure is logged there
    status_session_release(s.run);
    // Pooled status requests and portal posts still sending read these
    // settings: they end before the settings are emptied, after every
    // command.
    close_winsvc_threads(s.run, true);
    close_post_threads(true);
    logExitStatus(run.result);
    const std::string log = s.config.log;
    freeINI(s);
    removeUnwrittenLog(log);
  } catch (...) {
    std::printf("trapped-1 in main() %ld\n", lastErrorValue());
    run.result = platform::code(platform::Result::Exception);
  }
  if (!removeInterruptHandlers()) {
    std::printf("Fatal Error: Could not clear console control handler\n");
    run.result = -1;
  }
  closeLogMutex();
  setFatalFlagTarget(nullptr);
  // The service learns that the self-upgrade replaced its program.
  if (s.run.schedulerReplaced.load())
    // A hint for the service; it finds the new programs without it too.
  (void)platform::regSetDword("SOFTWARE\\" + platform::programBaseName() + "_scheduler", "Upgraded", 1);
  if (run.shutdownMode != 0) (void)shutdown_computer(s, run.shutdownMode == 2);  // either outcome is logged there
  std::fflush(stdout);
  return run.result;
}

}  // namespace

int curl_init_locked(long flags) {
  std::lock_guard<std::mutex> lock(g_curlLock);
  return curl_global_init(flags);
}

int engine_main(int argc, char** argv) {
  auto run = std::make_unique<EngineRun>();
  run->args.assign(argv, argv + argc);
  run->restoreArgsGiven = takeRestoreSource(run->args, run->restoreDomain, run->restoreComputer, run->restoreDbDir);
  // Arguments that name no operation, or one this build does not have, are
  // refused before anything is read, measured or recorded.
  run->operation = findOperation(run->option(), run->count());
  if (run->operation == nullptr) {
    printUsage();
    return kExitUsage;
  }
  if (run->operation->handler == nullptr) return refuseUnbuiltOperation(run->option());

  if (!installInterruptHandlers(run->settings.run)) {
    std::printf("Fatal Error: Could not set console control handler\n");
    return -1;
  }
  (void)enable_backup_privilege();  // the outcome is logged there; the run goes on without it
  (void)createLogMutex();  // without its file, lines are still serialised inside the process
  installStatusMessageSink(run->settings.run);
  installRunSinks(run->settings);
  classifyRun(*run);
  // Before the settings are read: a second engine must never open, verify or
  // rebuild the catalogues under the one that runs.
  if (int rc = refuseSecondEngine(*run); rc != 0) {
    (void)removeInterruptHandlers();  // the process ends next
    closeLogMutex();
    return rc;
  }
  try {
    startAndDispatch(*run);
  } catch (...) {
    std::printf("trapped-1 in main() %ld\n", lastErrorValue());
    run->result = platform::code(platform::Result::Exception);
  }
  return endRun(*run);
}

int engine_wmain(int argc, char** argv) {
  (void)curl_init_locked(CURL_GLOBAL_ALL);  // a failure fails every transfer handle, which each transfer logs
  const int result = engine_main(argc, argv);
  close_post_threads(true);
  {
    std::lock_guard<std::mutex> lock(g_curlLock);
    curl_global_cleanup();
  }
  return platform::exitStatusOfResult(result);
}

}  // namespace vorn
