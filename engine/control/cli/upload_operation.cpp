// "-upload": the backup run as a job: the vaults are healed, the selected
// files are read from the snapshot that BeginVSS takes where their volume
// could be copied (else live) into the vaults in use, which are then
// synchronised, and retention is applied. Before the scan the imaging tool
// runs when today's selections ask for it; its failures count in the run's
// errors.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "engine/control/run/cache_cleaning.h"
#include "engine/control/run/catalogue_mending.h"
#include "engine/control/cli/dispatcher.h"
#include "engine/control/run/end_vss.h"
#include "engine/control/run/job_end.h"
#include "engine/control/cli/operations.h"
#include "engine/vaults/upkeep/archives/vault_archive.h"
#include "engine/vaults/upkeep/auxiliary/auxiliary_vault.h"
#include "engine/vaults/upkeep/heal/heal_mark.h"
#include "engine/control/status/status_backup_rows.h"
#include "engine/control/status/status_session.h"
#include "engine/foundation/log/caught_exception.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/log/step_times.h"
#include "engine/runs/backup/backup_run.h"
#include "engine/runs/backup/block_store.h"
#include "engine/runs/backup/head_start.h"
#include "engine/selection/model/selection_list.h"
#include "engine/selection/model/selections_file.h"
#include "engine/selection/scan/scan_driver.h"
#include "engine/selection/snapshots/snapshot_session.h"
#include "engine/selection/sources/disk_imaging.h"
#include "engine/foundation/catalogue/database.h"
#include "platform/fs/files.h"
#include "platform/result_codes.h"

namespace vorn {

namespace {

void cleanCache(Settings& s) {
  logMessage(nullptr, kLogDebug, "Cleaning cache folder");
  emptyCacheFolder(s.config);
}

void takeForceArgument(EngineRun& run) {
  Settings& s = run.settings;
  const int64_t force = numberArgument(run.args[2]);
  s.run.forceFullBackup.store(static_cast<int32_t>(force));
  // "-upload 0" is an ordinary backup: only a number other than 0 forces one.
  if (force != 0)
    logMessage(nullptr, kLogBackup,
               "Forced full backup specified (i.e. backup every file regardless of whether they are already backed "
               "up)");
  if (force != 0 && s.config.rigoroussync == 0) {
    logMessage(nullptr, kLogBackup, "Forcing rigorous sync");
    s.config.rigoroussync = 1;
  }
  logLineBreak();
}

bool anyVaultInUse(const Settings& s) {
  for (int32_t v : vaultsInUseFor(s))
    if (v != 0) return true;
  return false;
}

// The scan of the selections and the backup of what it found.
BackupResult scanAndBackUp(Settings& s, int64_t remainingBytes) {
  // Large new files are cut while the scan walks; the run takes their
  // blocks, and the head start is gone before the run's end steps.
  const std::unique_ptr<HeadStart> headStart = startHeadStart(s, remainingBytes);
  doSelections(s, 0, headStart ? &headStart->sink : nullptr);
  installBackupStatusWriters(s.run);
  uint64_t allowance = remainingBytes < 0 ? UINT64_MAX : static_cast<uint64_t>(remainingBytes);
  BackupResult result;
  const StepTimer timer("cut and store");
  try {
    result = backupFilesV2(s, allowance, headStart.get(), true);
  } catch (...) {
    logCaughtException("backupFilesV2()");
    result.code = platform::code(platform::Result::Exception);
  }
  return result;
}

// The selections are read, scanned and backed up. The files that failed,
// and the code of the step that stopped or failed (the selections, the run,
// the synchronisation after it, retention), kept apart.
BackupResult backUpSelections(EngineRun& run, int64_t remainingBytes) {
  Settings& s = run.settings;
  {
    const StepTimer timer("vault check before the backup");
    (void)healVaultsBeforeBackup(s);  // a failure is logged there; the backup goes on unhealed
    // A catalogue the healing found damaged is rebuilt, and healed again.
    if (mendDamagedCatalogues(s)) (void)healVaultsBeforeBackup(s);
  }
  if (s.config.vss != 0) {
    (void)status_session_stage(s.run, "taking VSS snapshot", 0);  // a failure is logged there
    (void)saveMemoryDB(s.catalogues.statusDB);  // a failure is an Error there
  }
  (void)BeginVSS(s);  // the snapshot is an aid: whatever failed, the run reads the live files
  (void)status_session_stage(s.run, "archiving logs", 0);  // a failure is logged there
  {
    const StepTimer timer("archiving logs, keys and settings");
    // The archives never hold the backup back: each failed step is logged
    // where it failed.
    (void)archive_logs(s, false);
    (void)archive_keys(s);
    (void)archive_settings(s);
  }
  (void)status_session_stage(s.run, "reading selections", 0);  // a failure is logged there
  BackupResult result;
  if (const int rc = selectionsFileCode(readSelections(s.config, s.run, s.config.selPath)); rc != 0) {
    printSelections(s.config, s.run);
    std::printf("problem encountered loading selections file, code %d\n", rc);
    result.code = rc;
    return result;
  }
  if (s.config.shutdown != 0) run.shutdownMode = s.config.shutdown;
  if (imagingWantedToday(s)) (void)performWindowsImaging(s);  // a failure is counted, and the backup adds the count
  (void)runBeforeCommand(s, true);  // the command's exit code is logged there and is not the backup's
  markWDISelectionDays(s);
  result = scanAndBackUp(s, remainingBytes);
  // A catalogue the scan or the backup found damaged is rebuilt, and both run
  // again on it: the backup stores what the rebuilt catalogue lacks. The
  // Error of the rebuild keeps the job from ending without errors.
  if (mendDamagedCatalogues(s)) result = scanAndBackUp(s, remainingBytes);
  {
    // The Files indexes the run left aside are made again while the vaults
    // synchronise; retention reads fs.db by them.
    FilesIndexesBeside indexes(s);
    {
      const StepTimer timer("synchronisation");
      if (const int sync = syncAfterBackup(s); result.code == 0) result.code = sync;
    }
    const StepTimer timer("synchronisation: waiting for the Files indexes");
    indexes.join();
  }
  {
    const StepTimer timer("retention");
    if (const int retention = retentionAfterBackup(s); result.code == 0) result.code = retention;
  }
  (void)runAfterCommand(s, true);  // the command's exit code is logged there and is not the backup's
  // A failed pass is an Error there; the backup's own result stands.
  (void)sync_auxiliary_vault(s);
  return result;
}

// The steps after the quota check. A missing selections file and a run
// without a vault end without the job end: nothing was backed up.
[[nodiscard]] int uploadSteps(EngineRun& run, int64_t remainingBytes) {
  Settings& s = run.settings;
  if (s.config.selPath.empty() || !platform::pathExists(s.config.selPath)) {
    (void)status_session_stage(s.run, "failed to load selection file", kRetNoSelections);  // a failure is logged there
    logMessage(nullptr, kLogFatal, "No selection file found: [%s]", s.config.selPath.c_str());
    std::printf("Cannot find a selections file\n");
    return platform::code(platform::Result::Fatal);
  }
  logMessage(nullptr, kLogDebug, "Upload - have SEL file");
  if (!anyVaultInUse(s)) {
    s.run.cancelFlag.store(1);
    logMessage(nullptr, kLogFatal,
               "No vaults have been available or specified to backup to, please contact technical support (1)");
    return 1;
  }
  if (run.result != 0) return run.result;
  const BackupResult result = backUpSelections(run, remainingBytes);
  // The vault checks of the next backup start past the marks this run's
  // checks left, but only when its steps all ended well.
  if (result.code == 0 && s.run.fatalFlag.load() == 0 && s.run.cancelFlag.load() == 0) confirmHealMarks(s);
  const int imagingFailures = imagingFailureCount(s.run);
  // A step that stopped or failed counts as one error, whatever its code. A
  // file or folder the scan could not take was not backed up: it counts with
  // the files that failed.
  const uint64_t backupErrors = result.failedFiles + (result.code != 0 ? 1 : 0);
  const uint64_t scanErrors = lastScanErrorCount(s);
  const uint64_t errors = backupErrors + scanErrors + static_cast<uint64_t>(imagingFailures);
  logMessage(nullptr, kLogDebug, "backupFiles retcode (errors) = %llu, scan:%llu, wdi:%d",
             static_cast<unsigned long long>(backupErrors), static_cast<unsigned long long>(scanErrors),
             imagingFailures);
  logMessage(nullptr, kLogDebug, "calling EndVSS(%llu)", static_cast<unsigned long long>(errors));
  int final = 0;
  {
    const StepTimer timer("job end");
    final = EndVSS(s, static_cast<int64_t>(jobCodeOfCount(errors)), false, true);
  }
  cleanCache(s);
  return final;
}

}  // namespace

int uploadOperation(EngineRun& run) {
  Settings& s = run.settings;
  cleanCache(s);
  int64_t remainingBytes = -1;
  if (const int quota = jobQuotaCheck(s, remainingBytes); quota != 0) return quota;
  if (run.count() == 3) takeForceArgument(run);
  logMessage(nullptr, kLogDebug, "Upload - begin");
  const int result = uploadSteps(run, remainingBytes);
  logStepTimes();
  logMessage(nullptr, kLogDebug, "Upload - end");
  return result;
}

}  // namespace vorn
