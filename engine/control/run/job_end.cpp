#include "platform/result_codes.h"
#include "engine/control/run/job_end.h"

#include <cstdio>

#include "engine/control/mail/email.h"
#include "engine/control/portal/portal.h"
#include "engine/vaults/upkeep/archives/vault_archive.h"
#include "engine/vaults/backends/winsvc/winsvc_status.h"
#include "engine/control/run/interrupts.h"
#include "engine/control/run/run_flags.h"
#include "engine/control/status/status_session.h"
#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/log/step_times.h"
#include "engine/foundation/config/settings_life.h"
#include "engine/vaults/slots/vault_slots.h"
#include "platform/standins/eventlog.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

bool fatal(const RunState& run) { return run.fatalFlag.load() != 0; }

// A run asked to stop: a console interrupt or a close request reached it.
bool stopped(const Settings& settings) { return settings.run.cancelFlag.load() != 0; }

// Every Error line of the run counts, those kept out of the Message rows
// too: they join the session's count, so status.db, the e-mail report and
// the exit line give one figure.
uint64_t runErrorCount(const Settings& settings) {
  status_add_error_count(settings.run, takeErrorLinesWithoutRow());
  return status_error_count(settings.run);
}

int finalCodeOf(const Settings& settings, int code) {
  int final = fatal(settings.run) ? platform::code(platform::Result::Fatal) : code;
  // A stopped run did not do all it was asked: never a success.
  if (final == 0 && stopped(settings))
    final = closeRequested() ? platform::code(platform::Result::Closed) : platform::code(platform::Result::Interrupted);
  const uint64_t errors = runErrorCount(settings);
  if (final == 0 && errors != 0) final = jobCodeOfCount(errors);
  // A failed run counts at least one error; a stopped one counts what failed
  // before the stop, its outcome says it was stopped.
  if (final != 0 && errors == 0 && (fatal(settings.run) || !stopped(settings))) status_set_error_count(settings.run, 1);
  return final;
}

void stage(Settings& settings, const char* text) {
  (void)status_session_stage(settings.run, text, 0);  // a failure is logged there
  (void)saveMemoryDB(settings.catalogues.statusDB);  // a failure is an Error there
}

// Settings and meta data to the vaults; a failure there never stops the rest
// of the job end.
void archiveJob(Settings& settings, bool archiveCatalogue) {
  try {
    call_sftp_dbase(settings, 8, "$", 0, 0, 0, 0, 0);
    stage(settings, "archiving settings");
    logMessage(nullptr, kLogInfo, "Archiving settings");
    (void)archive_settings(settings);  // a failed step is logged there
    (void)saveMemoryDB(settings.catalogues.statusDB);  // a failure is an Error there
    stage(settings, "archiving meta data");
    logMessage(nullptr, kLogInfo, "Archiving meta-data");
    (void)archive_meta(settings, false, archiveCatalogue);  // the same
  } catch (...) {
    logMessage(nullptr, kLogWarning, "Unexpected volume shadow copy service exception trapped while closing.");
    logMessage(nullptr, kLogEnd, "Exiting with error code -707");
  }
}

void reportJobEvent(const Settings& settings, int final) {
  const uint16_t category = settings.run.jobEventCategory.load();
  if (category != 5 && category != 6) return;
  uint16_t type = fatal(settings.run) ? platform::kEventWarning : final != 0 ? platform::kEventError
                                                                          : platform::kEventSuccess;
  std::string text = final == 0 && !fatal(settings.run) ? "successfully completed" : jobOutcomeText(settings.run, final);
  reportEventText(settings.config.baseName, text, category == 5 ? 2 : 4, type);
}

void printReturnCodeLine(int final) {
  if (final != 0)
    std::printf("return code is %d; check log file for more details\n", final);
  else
    std::printf("return code is %d\n", final);
  std::fflush(stdout);
}

void logExitLine(const Settings& settings, int final) {
  const unsigned long long errors = runErrorCount(settings);
  if (stopped(settings) && !fatal(settings.run))
    logMessage(nullptr, kLogEnd, "Exiting after the run was stopped (code %d)", final);
  else if (final == 0)
    logMessage(nullptr, kLogEnd, "Exiting with no errors (code 0)");
  else if (fatal(settings.run))
    logMessage(nullptr, kLogEnd,
               "Exiting with %llu fatal errors (code), please contact technical support if you would like assistance "
               "resolving the above problem(s)",
               errors);
  else
    logMessage(nullptr, kLogEnd,
               "Exiting with %llu errors, please contact technical support if you would like assistance resolving the "
               "above problem(s)",
               errors);
}

void finalReportAndArchives(Settings& settings, int final, bool archiveCatalogue) {
  stage(settings, "emailing log file");
  (void)email_status_report(settings, final);  // a report not sent is an Error there
  (void)status_session_stage(settings.run, "archiving logs", 0);  // a failure is logged there
  logMessage(nullptr, -kLogDebug, "Syncing final log");
  {
    const StepTimer timer("job end: session log archived");
    (void)archive_logs(settings, false);  // the job's result is final: a failed step is logged there
  }
  (void)status_session_stage(settings.run, "archiving final meta", 0);  // a failure is logged there
  logMessage(nullptr, -kLogDebug, "Syncing final meta");
  (void)archive_meta(settings, true, archiveCatalogue);  // the same
}

void waitForPools(RunState& run, char round) {
  logMessage(nullptr, -kLogDebug, "calling close_winsvc_threads(%c)", round);
  close_winsvc_threads(run, false);
  logMessage(nullptr, -kLogDebug, "calling close_post_threads(%c)", round);
  close_post_threads(false);
}

// A copy of status.db in every vault in use, beside the catalogues.
void copyStatusToVaults(Settings& settings) {
  const std::string source = platform::joinPath(settings.config.path, "status.db");
  const std::string& meta = settings.config.remotePaths[kRpMeta];
  // The file holds every row written so far; a failure is logged there.
  (void)commitStatusRows(settings.run, settings.catalogues.statusDB);
  for (int slot = 0; slot < kVaultSlots; ++slot) {
    if (!vault_slot_in_use(settings, slot)) continue;
    if (slot == 0)
      (void)createVaultFolder(settings.config, meta);  // a folder that is missing fails the copy below, which says so
    else
      logMessage(nullptr, -kLogDebug, "Syncing final status.db to %d", slot);
    int rc = vault_upload(settings, 0, slot, source, vault_slot_path(settings.config, slot, meta + "/status.db"),
                          "status.db");
    if (rc != 0) logMessage(nullptr, kLogDebug, "copy of status.db to vault %d failed (%d)", slot, rc);
  }
}

}  // namespace

int jobCodeOfCount(uint64_t count) { return count > kMaxCountCode ? kMaxCountCode : static_cast<int>(count); }

std::string jobOutcomeText(const RunState& run, int finalCode) {
  if (fatal(run)) return "completed (with fatal error)";
  return finalCode != 0 ? "completed (with errors)" : "completed";
}

int finish_job(Settings& settings, int code, bool printReturnCode, bool archiveCatalogue) {
  {
    const StepTimer timer("job end: archiving settings and catalogues");
    archiveJob(settings, archiveCatalogue);
  }
  // The result counts what the archives met too: a run whose catalogue
  // copy did not reach its vaults is no success.
  int final = finalCodeOf(settings, code);
  reportJobEvent(settings, final);
  if (printReturnCode) printReturnCodeLine(final);
  logExitLine(settings, final);
  if (!printReturnCode) {
    const StepTimer timer("job end: report, session log and final archives");
    finalReportAndArchives(settings, final, archiveCatalogue);
    // The last copies can still fail; the line said last is the result.
    const int after = finalCodeOf(settings, final);
    if (after != final) logExitLine(settings, final = after);
  }
  const StepTimer timer("job end: status rows and vault pools");
  waitForPools(settings.run, 'A');
  const std::string outcome = jobOutcomeText(settings.run, final);
  (void)status_session_near_final(settings.run, outcome, final);  // a failure is logged there
  copyStatusToVaults(settings);
  waitForPools(settings.run, 'B');
  (void)status_session_final(settings.run, outcome, final);  // a failure is logged there
  waitForPools(settings.run, 'C');
  legacy_portal_final(settings);
  return final;
}

}  // namespace vorn
