#include "engine/vaults/upkeep/validation/vault_check_listing.h"

#include <sqlite3.h>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/config/vault_slot_rule.h"
#include "engine/foundation/log/logger.h"
#include "engine/vaults/core/vault_backend.h"
#include "engine/vaults/slots/vault_slots.h"
#include "engine/vaults/upkeep/sync/vault_sync_internal.h"

namespace vorn {

namespace {

constexpr uint64_t kListingBytesPerRow = 97;  // an estimate of a listing's size per block

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

sqlite3* checkedDB(VaultCheck& c) { return c.s.catalogues.vaultDB[static_cast<size_t>(c.slot)].db; }

void syncTotals(VaultCheck& c, uint64_t total, uint64_t totalBytes, const std::string& op) {
  if (const auto& report = c.s.run.sinks.vaultSync.sync) report(c.s, 0, total, 0, totalBytes, op);
}

void stageAndLine(VaultCheck& c, const std::string& text) {
  c.status = text;
  syncStage(c.s, text);
  logMessage(nullptr, kLogSync, "%s", text.c_str());
}

std::string textf(const char* format, const std::string& name, uint64_t n) {
  char buffer[1024];
  std::snprintf(buffer, sizeof buffer, format, name.c_str(), ull(n));
  return buffer;
}

// The blocks a remote vault's listing names, from the back-end's listing.
int listRemote(VaultCheck& c) {
  VaultListing listing;
  vault_listing_init(listing);
  // A back-end with a long listing (winsvc) shows its arrival as progress.
  const auto listChecked = vault_backend_for(c.s.config, c.slot).capabilities.listChecked;
  const int rc = listChecked != nullptr ? listChecked(c.s, c.slot, listing, c.folder, c.rows)
                                        : vault_query(c.s, 0, c.slot, listing, c.folder);
  if (rc == 0) {
    c.held.blocks.reserve(listing.count());
    for (uint64_t i = 0; i < listing.count(); ++i) addListedEntry(c.held, listing.names[i], listing.sizes[i]);
    sortHeldBlocks(c.held);
  }
  vault_listing_free(listing);
  return rc;
}

void announceChecked(VaultCheck& c) {
  logMessage(nullptr, kLogDebug, "%s -- %llu blocks will be checked in vault %d", c.status.c_str(), ull(c.rows), c.slot);
  syncTotals(c, c.rows, c.bytes, c.status);
}

}  // namespace

VaultCheck::VaultCheck(Settings& settings, int slotNumber, const std::string& vaultName, std::string& statusText,
                       bool validate)
    : s(settings),
      slot(slotNumber),
      name(vaultName),
      status(statusText),
      validating(validate),
      folder(vault_data_folder(settings.config, slotNumber)) {}

VaultCheck::~VaultCheck() {
  // Earlier versions loaded the listing into this table; one that ended
  // abruptly left it behind, taking room only.
  DBHandle& h = s.catalogues.vaultDB[static_cast<size_t>(slot)];
  if (h.db != nullptr) (void)execSQLRetryQuiet(h, "DROP TABLE IF EXISTS DSTBlocks;");
}

int countCheckedBlocks(VaultCheck& c) {
  DBStatement st(checkedDB(c), "SELECT COUNT(*),IFNULL(SUM(bytes),0) FROM Blocks;");
  const int rc = st.ok() ? st.step() : (st.prepareResult() != 0 ? st.prepareResult() : SQLITE_ERROR);
  if (rc != SQLITE_ROW) {
    if (c.validating)
      logMessage(nullptr, kLogError,
                 "Skipping vault validation/synchronization (%d) on vault #%d [%s], please contact technical support "
                 "if this error continues over multiple backups.",
                 rc, c.slot, c.s.catalogues.vaultDB[static_cast<size_t>(c.slot)].path.c_str());
    else
      logMessage(nullptr, kLogFatal, "cleanup DB error encountered, please contact technical support.");
    return syncCode(CheckResult::kBlocksQueryFailed);
  }
  c.rows = static_cast<uint64_t>(std::max<int64_t>(0, st.int64At(0)));
  c.bytes = static_cast<uint64_t>(std::max<int64_t>(0, st.int64At(1)));
  return 0;
}

int listCheckedVault(VaultCheck& c) {
  if (c.remote()) {
    syncTotals(c, c.rows, 1, "querying server (please wait)");
    stageAndLine(c, textf(c.validating ? "Querying [%s] %llu blocks" : "Querying [%s] - expecting %llu blocks", c.name,
                          c.rows));
  }
  syncTotals(c, c.rows, c.rows * kListingBytesPerRow, c.status);
  const char* where = c.remote() ? "remote" : "local";
  logMessage(nullptr, kLogDebug, "querying contents of [%s] in %s vault", c.folder.c_str(), where);
  // The local folder lists the sizes of its block objects alone.
  const auto listBlocks = vault_backend_for(c.s.config, c.slot).capabilities.listBlocks;
  const int rc = listBlocks != nullptr ? listBlocks(c.s, c.folder, c.held) : listRemote(c);
  logMessage(nullptr, kLogDebug, "finished querying contents of [%s] in %s vault", c.folder.c_str(), where);
  stageAndLine(c, textf(c.validating ? "Validating [%s] %llu blocks" : "Cleaning up [%s] %llu blocks", c.name, c.rows));
  if (rc != 0) {
    // An incomplete listing is not the vault's content: nothing is judged
    // missing or unreferenced on its strength.
    c.held = HeldBlocks{};
    // A listing the run's stop broke off says nothing of the vault: the run
    // ends as stopped, and the vault stays in use for the next one.
    if (syncStopped(c.s.run)) {
      logMessage(nullptr, kLogDebug, "the listing of [%s] was stopped (%d)", c.name.c_str(), rc);
      return syncCode(CheckResult::kStopped);
    }
    if (c.validating) {
      // One vault's trouble must not cost every other vault its backup: the
      // synchronisation leaves this vault out of the run.
      logMessage(nullptr, kLogError,
                 "Server side problem %d encountered in %s so vault [%s] is left out of this run; it will be brought "
                 "up to date once it can be listed again",
                 rc, c.status.c_str(), c.name.c_str());
      return syncCode(CheckResult::kNotListed);
    }
    logMessage(nullptr, kLogFatal, "Server side problem %d encountered in %s so proceeding without cleaning up this vault",
               rc, c.status.c_str());
    return syncCode(CheckResult::kListingFailed);
  }
  if (c.validating && syncStopped(c.s.run)) return syncCode(CheckResult::kListingFailed);
  announceChecked(c);
  // An empty listing shows no vault: the validation finds it unavailable
  // (vaultLookShowsVault), the clean-up stops here.
  if (c.held.listed != 0 || c.validating) return 0;
  if (!c.remote()) {
    logMessage(nullptr, kLogFatal,
               "Please contact technical support as no local blocks found in vault, during rigorous sync, but "
               "expecting %llu blocks",
               ull(c.rows));
    return syncCode(CheckResult::kLocalEmpty);
  }
  logMessage(nullptr, kLogFatal,
             "Please contact technical support as no blocks found in [%s], during cleanup, but expecting %llu blocks",
             c.name.c_str(), ull(c.rows));
  return syncCode(CheckResult::kRemoteEmpty);
}

int checkLookShowsVault(const VaultCheck& c, uint64_t found) {
  if (vaultLookShowsVault(c.rows, found)) return 0;
  logMessage(nullptr, kLogError,
             "Vault [%s] shows %llu of the %llu blocks its database records, fewer than half: it is taken as "
             "unavailable for this run (a disk that is not mounted, other credentials or another computer name, or a "
             "listing cut short), and nothing is %s on the strength of this listing",
             c.name.c_str(), ull(found), ull(c.rows), c.validating ? "dropped from its records" : "deleted from it");
  return syncCode(CheckResult::kNotListed);
}

void announceUnlistedFolder(VaultCheck& c, uint32_t slice, uint32_t slices) {
  logMessage(nullptr, kLogDebug,
             "[%s] in local vault is unchanged since its last validation: not listed, the sizes of block slice %u of "
             "%u read",
             c.folder.c_str(), slice + 1, slices);
  stageAndLine(c, textf("Validating [%s] %llu blocks", c.name, c.rows));
  announceChecked(c);
}

}  // namespace vorn
