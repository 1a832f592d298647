// The vault upkeep around a backup's files: the self-healing checks before
// the scan and retention after the files, with the status writers they
// report through.
#include "engine/control/cli/operations.h"
#include "engine/control/portal/portal.h"
#include "engine/control/upgrade/software_upgrade.h"
#include "engine/vaults/upkeep/archives/upgrade_retrieval.h"
#include "engine/vaults/upkeep/archives/vault_archive.h"
#include "engine/vaults/backends/winsvc/winsvc_status.h"
#include "engine/control/status/status_session.h"
#include "engine/foundation/log/logger.h"
#include "engine/runs/restore/block_check.h"
#include "engine/vaults/upkeep/retention/retention.h"
#include "engine/vaults/upkeep/heal/self_heal.h"

namespace vorn {

namespace {

void installRetentionSink(Settings& settings) {
  RetentionSink& sink = settings.run.sinks.retention;
  sink.retentionStatus = [](Settings& s) { return status_retention(s.run); };
  sink.legacyRecord = [](Settings& s) { return call_sftp_dbase(s, 6, "$", 0, 0, 0, 0, 0); };
}

}  // namespace

int healVaultsBeforeBackup(Settings& s) {
  logMessage(nullptr, -kLogDebug, "checking inodes");
  installVaultSyncSink(s);
  installRetentionSink(s);
  s.run.sinks.plainBlockLength = plainBlockLength;
  return self_heal_vaults(s);
}

int retentionAfterBackup(Settings& s) {
  if (s.run.cancelFlag.load() != 0 || s.run.fatalFlag.load() != 0) return 0;
  logMessage(nullptr, kLogDebug, "Performing retention");
  installRetentionSink(s);
  return apply_retention(s);
}

}  // namespace vorn
