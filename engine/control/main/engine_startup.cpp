#include "platform/result_codes.h"
#include "engine/control/main/engine_startup.h"

#include <cstdio>
#include <memory>

#include "engine/control/cli/dispatcher.h"
#include "engine/control/run/interrupts.h"
#include "engine/control/run/job_end.h"
#include "engine/control/portal/portal.h"
#include "engine/control/upgrade/software_upgrade.h"
#include "engine/foundation/config/own_files.h"
#include "engine/vaults/upkeep/archives/upgrade_retrieval.h"
#include "engine/vaults/upkeep/archives/vault_archive.h"
#include "engine/control/run/run_flags.h"
#include "engine/control/upgrade/software_upgrade.h"
#include "engine/control/run/stale_files.h"
#include "engine/control/status/status_message.h"
#include "engine/control/status/status_session.h"
#include "engine/foundation/system/host_facts.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/log/step_times.h"
#include "engine/foundation/config/program_files.h"
#include "engine/foundation/setup/read_ini.h"
#include "engine/foundation/config/settings_life.h"
#include "engine/foundation/config/vault_slot_rule.h"
#include "engine/foundation/text/text.h"
#include "engine/foundation/catalogue/rebuild/verified_open.h"
#include "engine/vaults/slots/vault_slots.h"
#include "engine/vaults/upkeep/archives/vault_db_copies.h"
#include "platform/errors.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

// A nominal rate for the remote vaults of a run that measures nothing.
constexpr double kNominalRate = 0.1;

bool isOption(const EngineRun& run, const char* option) { return iequalsAscii(run.option(), option); }

bool isRestore(const EngineRun& run) {
  for (const char* option : {"-r", "-rall", "-rold", "-rnew", "-rbet"})
    if (isOption(run, option)) return true;
  return false;
}

void setNominalRemoteRates(Settings& s) {
  for (int slot = 1; slot < kVaultSlots; ++slot) {
    const size_t i = static_cast<size_t>(slot);
    if (slotInUse(s, slot) && (s.config.rflags[i] & kVaultFlagBackup) != 0)
      s.run.mbpsUp[i] = s.run.mbpsDown[i] = kNominalRate;
  }
}

void checkCABundle(Settings& s) {
  int rc = writeCABundle(s.config);
  if (rc != 0) logMessage(nullptr, kLogDebug, "CA bundle could not be brought up to date (%d)", rc);
}

void logHeaderLines(const Settings& s) {
  logMessage(nullptr, kLogInfo, "Account    %s", s.config.account.c_str());
  logMessage(nullptr, kLogInfo, "Version    %s [%s]", kEngineVersion, s.config.baseName.c_str());
  logLineBreak();
  logMessage(nullptr, kLogSystem, "Source     %s\\\\%s", s.config.domain.c_str(), s.config.computer.c_str());
  logMessage(nullptr, kLogSystem, "Running as %s", s.config.processAccount.c_str());
  logMessage(nullptr, kLogSystem, "System     %s (%d.%d)", s.config.OS.c_str(), s.config.major, s.config.minor);
  logMessage(nullptr, kLogSystem, "Resources  %s; CPU: %s", s.config.memory.c_str(), s.config.CPU.c_str());
  if (s.config.conservememory == 0)
    logMessage(nullptr, kLogSystem, "Memory conservation option has been disabled so using memory based DBs");
  logLineBreak();
}

// The job label, the start event and the session of the operations that
// open theirs at start-up.
void openStartSession(EngineRun& run) {
  Settings& s = run.settings;
  s.run.jobLabel = "Other";
  const StartSession* session = run.operation ? run.operation->session : nullptr;
  if (session == nullptr) return;
  if (isRestore(run)) logMessage(nullptr, kLogDebug, "restore using %s", run.option().c_str());
  s.run.jobLabel = session->label;
  if (session->remoteCheck && s.config.doremote == 0) {
    platform::setLastError(platform::kErrorNotSupported);
    logMessage(nullptr, -kLogWarning, "User has disabled remote backups via GUI or INI setting");
    for (int slot = 1; slot < kVaultSlots; ++slot) dropSlotForRun(s.run, slot);
    logLineBreak();
  }
  setJobEventCategory(s.run, session->jobCategory);
  if (session->startEvent)
    reportEventForLevel(kLogInfo, s.config.baseName, session->startEvent, session->eventCategory, 0);
  (void)status_session_start(s, session->operation, session->stage);  // a failure is logged there
}

// A cache or logs folder that cannot be used ends the job at once with 911.
void endForCriticalFolder(EngineRun& run) {
  Settings& s = run.settings;
  // A failure is logged there.
  (void)status_session_stage(s.run, "ALERT! cannot access volume/share", platform::code(platform::Result::Fatal));
  call_sftp_dbase(s, 0, "$", 0, 0, 0, 0, 0);
  platform::setLastError(platform::kErrorPathNotFound);
  logMessage(nullptr, kLogFatal,
             "Exiting due to invalid path specified in a critical INI setting such as cache, logs, auxiliary, or "
             "local backup vault folder.");
  (void)archive_logs(s, true);  // the run ends fatal whatever reaches the vaults
  run.result = finish_job(s, platform::code(platform::Result::Fatal), true, true);
}

// The local vault whose folder is missing while its database records
// blocks is unavailable: an Error for every run but a restore, which takes
// what it needs from the other vaults and loses nothing without it.
void reportLocalVaultAway(const EngineRun& run) {
  const Settings& s = run.settings;
  const std::string data = vault_slot_path(s.config, 0, s.config.remotePaths[kRpVault]);
  const std::string records = s.run.localVaultRecorded < 0
                                  ? "cannot be read"
                                  : "records " + std::to_string(s.run.localVaultRecorded) + " blocks";
  logMessage(data.c_str(), isRestore(run) ? kLogWarning : kLogError,
             "Vault [%s]: its folder [%s] is missing while its database %s; the vault is unavailable for this run "
             "(is its disk mounted?): no folder is made in its place and nothing is dropped from its records",
             s.config.rname[0].c_str(), data.c_str(), records.c_str());
}

void checkVaultSwitches(EngineRun& run) {
  Settings& s = run.settings;
  if (run.localVaultFailed) {
    if (s.run.localVaultAway)
      reportLocalVaultAway(run);
    else
      logMessage(nullptr, kLogError,
                 "Turning off Local vault backup since Microsoft System Error encountered for User [%s] when trying "
                 "to access folder [%s].",
                 s.config.processAccount.c_str(), s.config.vault.c_str());
    logLineBreak();
    s.config.rigoroussync = 0;
    s.run.needsVaults.store(false);
    s.run.verifyCatalogues.store(false);
  }
  if (s.config.doremote == 0 && !slotInUse(s, 0)) {
    logMessage(nullptr, kLogFatal, "Both remote and local backups are turned off in INI");
    s.config.rigoroussync = 0;
    s.run.needsVaults.store(false);
    s.run.verifyCatalogues.store(false);
  }
}

bool anyVaultInUse(const Settings& s) {
  for (int slot = 0; slot < kVaultSlots; ++slot)
    if (vault_slot_in_use(s, slot)) return true;
  return false;
}

void testVaults(EngineRun& run) {
  Settings& s = run.settings;
  const bool connectTest = isOption(run, "-connect");
  // A local vault that the settings already found unusable failed as well,
  // and a test that is left with no vault at all has shown nothing.
  int dropped = 0;
  {
    const StepTimer timer("job start: vault tests");
    dropped = vault_test_slots(s, connectTest);
  }
  run.vaultFailed = dropped > 0 || run.localVaultFailed || !anyVaultInUse(s);
  if (!run.vaultFailed && s.run.fatalFlag.load() == 0 && connectTest) {
    std::printf("Connection test(s) completed successfully\n");
    std::fflush(stdout);
  }
  (void)status_throughput(s);  // a failure is logged there
  logLineBreak();
  if (isOption(run, "-upload") || isRestore(run)) call_sftp_dbase(s, 0, "$", 0, 0, 0, 0, 0);
}

void checkVaultUpgrade(EngineRun& run) {
  for (const char* option : {"-resetall", "-impersonate", "-querymachines", "-retrievehistory"})
    if (isOption(run, option)) return;
  logMessage(nullptr, kLogDebug, "Checking for upgrade - begin");
  // A file not retrieved stays in the vault for the next start; each failure
  // is logged where it happened.
  (void)retrieve_vault_upgrade(run.settings);
  logMessage(nullptr, kLogDebug, "Checking for upgrade - end");
}

void startSessionLog(const EngineRun& run) {
  if (!isOption(run, "-resetall") && !isOption(run, "-impersonate")) return;
  const std::string path = platform::joinPath(run.settings.config.path, "impersonate_log.html");
  removeOwnFile(path);
  setSessionLogPath(path);
  setLogHeaderPending(true);
}

// Steps of a non-quiet run between the settings and the dispatch. False when
// the run ends here.
bool startJob(EngineRun& run) {
  Settings& s = run.settings;
  checkCABundle(s);
  if (isOption(run, "-plugins"))
    for (uint16_t& proto : s.config.portalProtocol) proto = 0;
  s.run.portal_ready.store(true);
  std::string upgradeMessage;
  // Its outcome is logged there; this run goes on with this build.
  if (!isOption(run, "-retrievehistory") && !isOption(run, "-storage")) (void)software_upgrade(s, 0, &upgradeMessage);
  startSessionLog(run);
  s.run.uploadThrottle.store(s.config.maxupspeed);
  logHeaderLines(s);
  openStartSession(run);
  if (!upgradeMessage.empty()) logMessage(nullptr, kLogWarning, "%s", upgradeMessage.c_str());
  if (run.criticalFolderFailed) {
    endForCriticalFolder(run);
    return false;
  }
  // A failure is logged there.
  if (!isOption(run, "-plugins")) (void)status_session_stage(s.run, "measuring throughput", 0);
  checkVaultSwitches(run);
  if (interruptRequested()) return false;
  testVaults(run);
  if (interruptRequested()) return false;
  // A vault database lost or damaged since the last run comes back from the
  // vault's copy before the run uses it or archives over that copy.
  if (s.run.verifyCatalogues.load()) takeBackVaultDatabases(s);
  checkVaultUpgrade(run);
  logMessage(nullptr, kLogDebug, "proceeding with %s", run.option().c_str());
  return true;
}

}  // namespace

bool enable_backup_privilege() {
  bool ok = setThreadPrivilege("SeBackupPrivilege", 1) == 0;
  logMessage(nullptr, kLogDebug, "backup priviledge elevation %s", ok ? "successful." : "unsucessful.");
  return ok;
}

void classifyRun(EngineRun& run) {
  const OperationRow* row = run.operation;
  run.quiet = row && row->quiet;
  Settings& s = run.settings;
  s.run.iniImportRun.store(isOption(run, "-ini"));
  s.run.statusDBNeeded.store(row == nullptr || row->statusDB);
  s.run.needsVaults.store(row && row->vaults);
  // The operations that use the catalogues check them before use.
  s.run.verifyCatalogues.store(row && row->vaults);
  s.run.throughput_test_mib.store(row ? row->testMiB : 1);
}

int refuseSecondEngine(EngineRun& run) {
  Settings& s = run.settings;
  setProgramIdentity(s.config);
  int engines = countEngineInstances(s.config);
  // The process list only shows engines started from this folder's program
  // file; one pointed at the folder from elsewhere holds the folder's lock.
  run.instanceLock = std::make_unique<platform::NamedMutex>(s.config.path, s.config.baseName + ".engine");
  run.instanceLockHeld = run.instanceLock->tryLock();
  if (!run.instanceLockHeld && engines < 2) engines = 2;
  if (engines < 2) return 0;
  // Nothing is set up yet, so the line goes straight to the console: the
  // session log, the catalogues and status.db belong to the running engine.
  std::printf("%d instance(s) of same backup/restore engine is already running.  There should only every be at most "
              "1 instance.\n",
              engines);
  std::fflush(stdout);
  return platform::code(platform::Result::StartBlocked);
}

StartOutcome startRun(EngineRun& run) {
  Settings& s = run.settings;
  // The engine lock is held: what earlier runs left behind is no other
  // running engine's.
  removeStaleTemporaryFiles(s);
  if (s.run.throughput_test_mib.load() == 0) setNominalRemoteRates(s);
  if (!run.quiet && !startJob(run)) return StartOutcome::kEnding;
  if (interruptRequested()) return StartOutcome::kEnding;
  logMessage(nullptr, kLogDebug, "continuing with [%s] %d", run.option().c_str(), run.count());
  for (size_t i = 0; i < run.args.size(); ++i)
    logMessage(nullptr, kLogDebug, "argv[%zu] == [%s]", i,
               isSecretArgument(run.option(), i) ? "(not shown)" : run.args[i].c_str());
  return StartOutcome::kDispatch;
}

}  // namespace vorn
