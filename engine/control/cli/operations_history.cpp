// "-resetall", "-impersonate", "-retrievehistory", "-querymachines" and
// "-test": the operations on the account's folders of the vaults.
#include <cstdio>

#include "engine/control/cli/dispatcher.h"
#include "engine/control/cli/operations.h"
#include "engine/control/status/status_session.h"
#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/log/logger.h"
#include "engine/runs/takeover/computer_names.h"
#include "engine/runs/takeover/restore_history.h"
#include "engine/runs/takeover/retrieve_history.h"
#include "engine/vaults/upkeep/archives/archive_places.h"
#include "engine/vaults/upkeep/archives/vault_archive.h"
#include "engine/vaults/upkeep/archives/vault_flush.h"
#include "engine/vaults/slots/vault_slots.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

// Does a vault in use already hold this computer's catalogue (fs.rdb in its
// meta folder)? allListed tells whether every slot up to the answer could
// be looked at: a failed listing proves nothing either way.
bool catalogueArchived(Settings& s, bool& allListed) {
  allListed = true;
  for (int slot = 0; slot < kVaultSlots; ++slot) {
    if (!vault_slot_in_use(s, slot)) continue;
    VaultListing listing;
    const int rc = listVaultFolder(s, slot, vaultFolder(s, slot, kRpMeta), listing);
    bool found = false;
    for (const std::string& name : listing.names) found = found || name == "fs.rdb";
    vault_listing_free(listing);
    if (rc != 0) {
      allListed = false;
      return false;
    }
    if (found) return true;
  }
  return false;
}

bool hasSelections(const Settings& s) {
  return platform::statFollowingLinks(platform::joinPath(s.config.path, s.config.baseName + ".sel")).size > 0;
}

}  // namespace

int retrieveHistoryOperation(EngineRun& run) {
  Settings& s = run.settings;
  const bool impersonate = run.count() == 4;
  const std::string domain = impersonate ? textArgument(run.args[2]) : s.config.domain;
  const std::string computer = impersonate ? textArgument(run.args[3]) : s.config.computer;
  const int r = retrieveHistory(s, domain, computer, s.config.path);
  if (r != 0) {
    if (impersonate)
      std::printf("Error(%d) encountered in impersonating\n", r);
    else
      std::printf("Error(%d) encountered synchronizing history\n", r);
    std::fflush(stdout);
  }
  (void)status_session_stage(s.run, "completed", r);  // a failure is logged there
  return r;
}

int retrieveRestoreHistoryOperation(EngineRun& run) {
  Settings& s = run.settings;
  bool allListed = true;
  // A computer whose catalogue is not in the vault yet puts it there first,
  // so that its own history is fetched with the others. Not an installation
  // without selections: it has no history, and its settings are archived
  // under the names of a fresh installation, where the fetch of its key
  // chain would not find them.
  if (hasSelections(s) && !catalogueArchived(s, allListed) && allListed) {
    (void)saveMemoryDB(s.catalogues.statusDB);  // a failure is an Error there
    // A catalogue that did not reach the vault is logged where it failed;
    // the history is fetched all the same.
    (void)archive_settings(s);
    (void)archive_meta(s, false, true);
  }
  const int n = retrieveRestoreHistory(s);
  if (n != 0)
    std::printf("%d Error %d encountered synchronizing restore histories\n", n, n);
  else
    std::printf("0 Restore history successfully retrieved\n");
  std::fflush(stdout);
  return n;
}

int queryMachinesOperation(EngineRun& run) {
  Settings& s = run.settings;
  const int n = retrieveComputerNames(s);
  (void)status_session_stage(s.run, n != 0 ? "completed (with errors)" : "completed", n);  // a failure is logged there
  return n;
}

// Each step runs whatever the one before gave; a failed step is logged where
// it failed, and the operation's result is the run's.
int archiveTestOperation(EngineRun& run) {
  Settings& s = run.settings;
  logMessage(nullptr, kLogNote, "Archiving logs");
  (void)archive_logs(s, false);
  logMessage(nullptr, kLogNote, "Archiving keys");
  (void)archive_keys(s);
  logMessage(nullptr, kLogNote, "Archiving settings");
  (void)archive_settings(s);
  logMessage(nullptr, kLogNote, "Archiving meta data");
  (void)archive_meta(s, false, true);
  logMessage(nullptr, kLogNote, "Flush meta");
  (void)flushVaultFolder(s, kRpMeta);
  logMessage(nullptr, kLogNote, "Flush settings");
  (void)flushVaultFolder(s, kRpSettings);
  return run.result;
}

}  // namespace vorn
