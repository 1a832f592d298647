// "-sync", "-cleanupvaults" and "-synclocal": the vault synchronisation as a
// job of its own; and the synchronisation that ends a backup run.
#include <cstdio>
#include <cstdlib>

#include "engine/control/cli/dispatcher.h"
#include "engine/control/run/job_end.h"
#include "engine/control/cli/operations.h"
#include "engine/control/status/status_session.h"
#include "engine/control/status/status_storage_rows.h"
#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/log/logger.h"
#include "engine/runs/blackout.h"
#include "engine/runs/restore/block_check.h"
#include "engine/vaults/upkeep/validation/listing_mark.h"
#include "engine/vaults/upkeep/accounting/storage_accounting.h"
#include "engine/vaults/upkeep/heal/self_heal.h"
#include "engine/vaults/slots/vault_slots.h"
#include "engine/vaults/upkeep/sync/vault_sync.h"
#include "platform/result_codes.h"

namespace vorn {

namespace {

bool rigorousArgument(const EngineRun& run) { return run.count() == 3 && numberArgument(run.args[2]) != 0; }

void printSyncResult(int n, bool cleanup) {
  if (n != 0)
    std::printf(cleanup ? "%d Problem(s) encountered when cleaning up storage vaults.  Please see log for details.\n"
                        : "%d Problem(s) encountered when synchronizing storage vaults.  Please see log for details.\n",
                n);
  else
    std::printf(cleanup ? "0 Storage vault cleanup complete.  Please see log for details.\n"
                        : "0 Storage vault synchronization complete.  Please see log for details.\n");
  std::fflush(stdout);
}

// The job's end: the storage figures and finish_job, whose final stage and
// code (a fatal end, the errors logged) the session keeps.
[[nodiscard]] int endSyncJob(Settings& s, int n) {
  (void)storage_summary(s, true, true, true, false, true, true);  // a report: the job's result is n's
  return finish_job(s, std::abs(n), false, true);
}

// The quota check, then the synchronisation the option asks for.
[[nodiscard]] int syncJob(EngineRun& run, int (*synchronise)(EngineRun&), bool cleanup) {
  Settings& s = run.settings;
  int64_t remainingBytes = -1;
  if (const int quota = jobQuotaCheck(s, remainingBytes); quota != 0) return quota;
  // A synchronisation asked for lists every vault whole: no listing is left
  // out on the strength of the mark an earlier validation left.
  for (const DBHandle& vdb : s.catalogues.vaultDB) dropListingMark(s.config, vdb);
  installVaultSyncSink(s);
  int n = synchronise(run);
  // Contents left without their blocks cannot be restored from that vault:
  // a synchronisation that leaves them has not done its work.
  if (reportUnheldContents(s) != 0 && n == 0) n = syncCode(SyncResult::kIncomplete);
  // A job a Fatal Error ended has not completed, whatever its steps gave.
  if (n == 0 && s.run.fatalFlag.load() != 0) n = platform::code(platform::Result::Fatal);
  printSyncResult(n, cleanup);
  return endSyncJob(s, n);
}

int syncAll(EngineRun& run) {
  bool skip = false;
  return synchronizeVaults(run.settings, run.settings.config.sync, rigorousArgument(run), skip, false);
}

int cleanUpAll(EngineRun& run) {
  bool skip = false;
  return synchronizeVaults(run.settings, 1, true, skip, true);
}

// Only when the local vault and a remote or auxiliary vault are both on.
int syncLocal(EngineRun& run) {
  const Settings& s = run.settings;
  if (s.config.dolocal == 0 || (s.config.doremote == 0 && s.config.doauxiliary == 0)) return 0;
  bool skip = false;
  return runVaultSync(run.settings, rigorousArgument(run), skip);
}

bool anySyncVault(const Settings& s) {
  for (int slot = 0; slot < kVaultSlots; ++slot)
    if (syncVaultInUse(s, slot)) return true;
  return false;
}

}  // namespace

VaultSyncSink sessionVaultSyncSink(const Settings& settings) {
  VaultSyncSink sink;
  sink.sessionStage = [](Settings& s, const std::string& stage, int rc) {
    return status_session_stage(s.run, stage, rc);
  };
  sink.sessionTouch = [&settings] { return status_session_touch(settings.run); };
  sink.sync = [](Settings& s, uint64_t block, uint64_t blocks, uint64_t bytes, uint64_t totalBytes,
                 const std::string& op) { return status_sync(s.run, block, blocks, bytes, totalBytes, op); };
  sink.syncProgress = [](Settings& s, uint64_t block, uint64_t bytes) {
    return status_sync_progress(s.run, block, bytes);
  };
  sink.pause = [](Settings& s, int divisor) { return handleblackout(s, divisor, true); };
  sink.checkBlock = [](Settings& s, int source, int64_t blockID, const std::string& file, const DigestWords& words,
                       bool mayDrop) { return checkBlockCopy(s, source, blockID, file, words, mayDrop); };
  return sink;
}

void installVaultSyncSink(Settings& settings) { settings.run.sinks.vaultSync = sessionVaultSyncSink(settings); }

int syncOperation(EngineRun& run) { return syncJob(run, syncAll, false); }
int cleanupVaultsOperation(EngineRun& run) { return syncJob(run, cleanUpAll, true); }
int syncLocalOperation(EngineRun& run) { return syncJob(run, syncLocal, false); }

int syncAfterBackup(Settings& s) {
  if (!backupSyncWanted(s.config) || !anySyncVault(s) || s.run.cancelFlag.load() != 0 || s.run.fatalFlag.load() != 0)
    return 0;
  installVaultSyncSink(s);
  bool skip = false;
  uint64_t missing = 0;
  const int rc = synchronizeVaults(s, s.config.sync, s.config.rigoroussync != 0, skip, false, &missing);
  // Blocks recorded as stored that a vault does not hold: a vault that
  // acknowledged what it did not keep. The synchronisation copies them from
  // a vault that holds them, or the next backup stores their files again;
  // either way this run did not store what it says.
  if (missing == 0) return rc;
  logMessage(nullptr, kLogError,
             "The check after the backup found %llu blocks recorded as stored missing from the vaults; they are "
             "copied from another vault that holds them, or stored again by the next backup",
             static_cast<unsigned long long>(missing));
  return rc != 0 ? rc : syncCode(SyncResult::kBlocksMissing);
}

}  // namespace vorn
