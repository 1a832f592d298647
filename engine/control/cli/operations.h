// The operations the dispatcher's table names, one handler each. Every
// handler runs on the main thread after the start-up and returns the run's
// result.
#pragma once
#include <cstdint>

#include "engine/control/run/engine_run.h"
#include "engine/vaults/upkeep/sync/vault_sync.h"

namespace vorn {

// "-connect": the start-up tested every vault; the job ends with the status
// copies and "return code is %d".
[[nodiscard]] int connectOperation(EngineRun& run);
// "-flush": nothing beyond the session the start-up opened, which it closes.
[[nodiscard]] int flushOperation(EngineRun& run);
// "-sel": the selection test. Reads the selections file and scans today's
// selections into fs.db without storing anything, then ends the job with
// "return code is %d": the scan's errors and the selection errors.
[[nodiscard]] int selOperation(EngineRun& run);
// "-testcommands": runs the INI before and after commands in a session of
// its own.
[[nodiscard]] int testCommandsOperation(EngineRun& run);
// "-sqltest": whether the key chain's SQL credentials open the first SQL
// Server instance of this computer, in a session of its own; 0 when they do,
// else -1.
[[nodiscard]] int sqlTestOperation(EngineRun& run);
// "-upload": reads and scans the selections and backs the files up; the job
// ends with the count of files that failed.
[[nodiscard]] int uploadOperation(EngineRun& run);
// The five restores: the request from the arguments, then the restore run;
// the job ends through finish_job with the number of items that failed.
[[nodiscard]] int restoreOperation(EngineRun& run);
// "-storage": the storage report (short form) with the Storage row; with
// no further argument the catalogues are archived too. Non-zero when the
// figures could not be had.
[[nodiscard]] int storageOperation(EngineRun& run);
// "-checkDBs": the catalogue check (catalogue_check.h) and the read-back of
// every stored block (vault_verify.h), ended through finish_job; non-zero
// when either found any problem.
[[nodiscard]] int checkDBsOperation(EngineRun& run);
// "-sync" [rigorous], "-cleanupvaults" and "-synclocal" [rigorous]: the
// vault synchronisation (vault_sync.h) as a job: its result line, the
// storage figures, and the job end with the number of problems.
[[nodiscard]] int syncOperation(EngineRun& run);
[[nodiscard]] int cleanupVaultsOperation(EngineRun& run);
[[nodiscard]] int syncLocalOperation(EngineRun& run);
// The synchronisation at the end of a backup run, when INI rigoroussync is
// set, the local vault goes first to remote vaults, or an S3 vault is in use.
// The synchronisation's result (0 when it does not run); blocks recorded as
// stored that its validation found missing are an Error, and
// SyncResult::kBlocksMissing when nothing else failed.
[[nodiscard]] int syncAfterBackup(Settings& settings);
// The status writers the vault synchronisation reports through, and their
// installation in the run's sinks for the synchronisation. The sink reports
// into the session of the run whose record is given.
VaultSyncSink sessionVaultSyncSink(const Settings& settings);
void installVaultSyncSink(Settings& settings);
// The self-healing checks before a backup's scan (self_heal.h), and
// retention after its files (retention.h) unless the run was cancelled or
// failed fatally (then 0).
[[nodiscard]] int healVaultsBeforeBackup(Settings& settings);
[[nodiscard]] int retentionAfterBackup(Settings& settings);
// "-history" and "-contains": the catalogue listings (restore_listings.h).
[[nodiscard]] int historyOperation(EngineRun& run);
[[nodiscard]] int containsOperation(EngineRun& run);

// "-resetall" and "-impersonate" domain computer: the take-over of this
// computer's own or another computer's catalogues and settings
// (retrieve_history.h); non-zero when it failed.
[[nodiscard]] int retrieveHistoryOperation(EngineRun& run);
// "-retrievehistory": this computer's catalogue archived first when no vault
// holds it, then every computer's restore history into the cache
// (restore_history.h).
[[nodiscard]] int retrieveRestoreHistoryOperation(EngineRun& run);
// "-querymachines": the line of the account's computers (computer_names.h).
[[nodiscard]] int queryMachinesOperation(EngineRun& run);
// "-test": every archive made, then the meta and settings day folders of
// every vault emptied again (vault_flush.h).
[[nodiscard]] int archiveTestOperation(EngineRun& run);

// "-plugins": the writer inventory vss.db in the program folder.
[[nodiscard]] int pluginsOperation(EngineRun& run);
// "-vss": the snapshot self-test; non-zero when a copy from the snapshot
// failed.
[[nodiscard]] int vssOperation(EngineRun& run);

// The quota check of the jobs that move data (backup, restores, vault
// synchronisation), only with INI quotamb: 0 when the job may go on
// (remainingBytes -1 without a quota, else what is left); otherwise the quota
// was exceeded or could not be checked, the job has been ended (finish_job)
// and the result is its final code, never 0.
[[nodiscard]] int jobQuotaCheck(Settings& settings, int64_t& remainingBytes);

// The INI before and after commands (nothing when empty). The result of the
// command (its exit code, or a kChild* result of child_process.h); 0 when
// none is set. backupStages: the backup run also writes its stages.
[[nodiscard]] int runBeforeCommand(Settings& settings, bool backupStages);
[[nodiscard]] int runAfterCommand(Settings& settings, bool backupStages);

}  // namespace vorn
