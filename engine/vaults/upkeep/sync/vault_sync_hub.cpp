// synchronizeVaults: validation of every vault in use, the pairs through the
// hub, and the clean-up.
#include <array>
#include <cstdio>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/config/vault_slot_rule.h"
#include "engine/foundation/log/caught_exception.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/summaries.h"
#include "engine/vaults/upkeep/archives/vault_writers.h"
#include "engine/vaults/upkeep/sync/vault_sync.h"
#include "engine/vaults/upkeep/sync/vault_sync_internal.h"

namespace vorn {

namespace {

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

std::string textf(const char* format, const std::string& a, const std::string& b) {
  char buffer[2048];
  std::snprintf(buffer, sizeof buffer, format, a.c_str(), b.c_str());
  return buffer;
}

struct SyncRun {
  Settings& s;
  std::array<bool, kVaultSlots> inUse{};
  int count = 0;
  uint64_t missing = 0;  // blocks the validations found missing
  bool anyMissing = false;
  bool validationFailed = false;
  bool pairFailed = false;
  // A clean-up asked for and not done (skipped or failed) is a problem.
  bool cleanupIncomplete = false;
  std::string status;
};

const std::string& nameOf(const Settings& s, int slot) { return s.config.rname[static_cast<size_t>(slot)]; }

// A vault that is unavailable (it could not be listed, or its listing shows
// too little of it) leaves the run while another one is in use: the run
// backs up to the others, and the vault, marked behind, is brought up to
// date by the next synchronisation. The last vault in use cannot be left
// out: nothing could be stored anywhere.
void leaveOut(SyncRun& r, int slot) {
  if (r.count < 2) {
    logMessage(nullptr, kLogFatal, "Vault [%s] is the only vault in use and is unavailable for this run",
               nameOf(r.s, slot).c_str());
    return;
  }
  dropSlotForRun(r.s.run, slot);
  markVaultBehind(r.s.config, slot);
  r.inUse[static_cast<size_t>(slot)] = false;
  --r.count;
}

void validateVaults(SyncRun& r) {
  for (int slot = 0; slot < kVaultSlots && r.s.run.fatalFlag.load() == 0; ++slot) {
    if (!r.inUse[static_cast<size_t>(slot)]) continue;
    syncStage(r.s, "Validating vault " + nameOf(r.s, slot));
    r.status.clear();
    logMessage(nullptr, kLogDebug, "Validating(a) [%s]", nameOf(r.s, slot).c_str());
    uint64_t missing = 0;
    const int rc = validateVDB(r.s, slot, r.status, missing, nameOf(r.s, slot));
    logMessage(nullptr, kLogDebug, "Validation of [%s] returned %d [blocks missing %llu]", nameOf(r.s, slot).c_str(),
               rc, ull(missing));
    if (rc != 0) r.validationFailed = true;
    if (rc == syncCode(CheckResult::kNotListed)) leaveOut(r, slot);
    if (missing != 0) r.anyMissing = true;
    r.missing += missing;
    // A write-back that fails is logged as an Error there and fails the run.
    if (saveMemoryDB(r.s.catalogues.vaultDB[static_cast<size_t>(slot)]) != 0) r.validationFailed = true;
    // A validated vault: the later scans of the run walk on one thread.
    r.s.run.selection.scanThreadsAllowed = false;
  }
}

uint16_t inUseSlots(const SyncRun& r) {
  uint16_t slots = 0;
  for (int slot = 0; slot < kVaultSlots; ++slot)
    if (r.inUse[static_cast<size_t>(slot)]) slots = static_cast<uint16_t>(slots | (1u << slot));
  return slots;
}

// The local vault when in use; otherwise the vault in use with the best
// measured throughput (ties keep the lower slot). Always a vault in use.
int chooseHub(const SyncRun& r) {
  if (r.inUse[0]) return 0;
  int hub = -1;
  double best = 0;
  for (int slot = 1; slot < kVaultSlots; ++slot) {
    if (!r.inUse[static_cast<size_t>(slot)]) continue;
    const double rate = r.s.run.mbpsUp[static_cast<size_t>(slot)] + r.s.run.mbpsDown[static_cast<size_t>(slot)];
    if (hub < 0 || rate > best) {
      hub = slot;
      best = rate;
    }
  }
  return hub;
}

void runPair(SyncRun& r, int from, int to, bool verbose) {
  // The pair works on the files: one that could not be written back (an
  // Error there) would be synchronised from an older state.
  if (saveMemoryDB(r.s.catalogues.vaultDB[static_cast<size_t>(from)]) != 0 ||
      saveMemoryDB(r.s.catalogues.vaultDB[static_cast<size_t>(to)]) != 0) {
    r.pairFailed = true;
    return;
  }
  r.status = textf("Synchronizing [%s] vault to [%s]", nameOf(r.s, from), nameOf(r.s, to));
  syncStage(r.s, r.status);
  logMessage(nullptr, kLogSync, "%s", r.status.c_str());
  // A failed pair does not stop the others: each vault gets what can reach it.
  if (synchronizeVDB(r.s, from, to, r.status, verbose) != 0) r.pairFailed = true;
  if (saveMemoryDB(r.s.catalogues.vaultDB[static_cast<size_t>(to)]) != 0) r.pairFailed = true;
}

void syncThroughHub(SyncRun& r, bool verbose) {
  const int hub = chooseHub(r);
  if (saveMemoryDB(r.s.catalogues.fsDB) != 0) r.pairFailed = true;  // logged as an Error by the write-back
  for (int slot = 0; slot < kVaultSlots && r.s.run.fatalFlag.load() == 0; ++slot)
    if (r.inUse[static_cast<size_t>(slot)] && slot != hub) runPair(r, slot, hub, verbose);
  for (int slot = 0; slot < kVaultSlots && r.s.run.fatalFlag.load() == 0; ++slot)
    if (r.inUse[static_cast<size_t>(slot)] && slot != hub) runPair(r, hub, slot, verbose);
}

void cleanUpVaults(SyncRun& r) {
  if (r.anyMissing || r.validationFailed) {
    logMessage(nullptr, kLogError,
               "Skipping cleanup as vault validation exposed missing blocks.  When this is resolved you can rerun a "
               "cleanup.");
    r.cleanupIncomplete = true;
    return;
  }
  for (int slot = 0; slot < kVaultSlots && r.s.run.fatalFlag.load() == 0; ++slot) {
    if (!r.inUse[static_cast<size_t>(slot)]) continue;
    // Blocks of another catalogue are not recorded here: unused by this one
    // proves nothing of them.
    if (vaultSharedWithAnotherCatalogue(r.s, slot)) {
      reportSharedVault(r.s, slot, "clean-up", kLogError);
      r.cleanupIncomplete = true;
      continue;
    }
    syncTouch(r.s.run);
    uint64_t blocks = 0, bytes = 0;
    if (shrinkVDB(r.s, slot, r.status, blocks, bytes, nameOf(r.s, slot)) != 0) {
      logMessage(nullptr, kLogError, "Cleanup of vault %s did not complete successfully.", nameOf(r.s, slot).c_str());
      r.cleanupIncomplete = true;
      continue;
    }
    logMessage(nullptr, kLogSync, "Cleanup of vault %s resulted in deletion of %llu blocks of size %s",
               nameOf(r.s, slot).c_str(), ull(blocks), formatByteSize(r.s.config, bytes).substr(0, 127).c_str());
  }
}

int synchronize(SyncRun& r, int doSync, bool validate, bool cleanup) {
  logMessage(nullptr, kLogDebug, "sync: doSync=%d validate=%d need=%d cleanup=%d", doSync, validate ? 1 : 0, 0,
             cleanup ? 1 : 0);
  for (int slot = 0; slot < kVaultSlots; ++slot)
    if ((r.inUse[static_cast<size_t>(slot)] = syncVaultInUse(r.s, slot))) ++r.count;
  if (r.count == 0) return 0;
  syncStage(r.s, "Synchronizing vaults");
  (void)saveMemoryDB(r.s.catalogues.statusDB);  // progress rows; a failed write-back is an Error there
  logMessage(nullptr, kLogDebug, "sync: nmethods=%d validate=%d", r.count, validate ? 1 : 0);
  if (r.count == 1) {
    if (!validate && doSync == 0) {
      logMessage(nullptr, kLogDebug, "Less then 2 vaults, so no need to synchronize");
      return 0;
    }
    logMessage(nullptr, kLogDebug, "Only 1 vault, will perform rigorous check");
  }
  logLineBreak();
  logMessage(nullptr, kLogSync, "Synchronizing backup vaults");
  validateVaults(r);
  const uint16_t behind = static_cast<uint16_t>(vaultsBehind(r.s.config) & inUseSlots(r));
  if (behind != 0 && doSync == 0)
    logMessage(nullptr, kLogDebug, "sync: vault(s) %#x left out of an earlier run, synchronizing", behind);
  if ((r.anyMissing || doSync != 0 || behind != 0) && r.count >= 2 && r.s.run.fatalFlag.load() == 0) {
    syncThroughHub(r, validate);
    // The vaults in use now hold what the others hold.
    if (!r.pairFailed && !syncStopped(r.s.run)) clearVaultsBehind(r.s.config, inUseSlots(r));
  }
  if (cleanup) {
    if (r.s.run.fatalFlag.load() == 0 && !r.pairFailed)
      cleanUpVaults(r);
    else
      r.cleanupIncomplete = true;
  }
  return r.validationFailed || r.pairFailed || r.cleanupIncomplete ? syncCode(SyncResult::kIncomplete) : 0;
}

}  // namespace

int synchronizeVaults(Settings& s, int doSync, bool validate, bool& skip, bool cleanup, uint64_t* missingBlocks) {
  skip = false;
  if (missingBlocks != nullptr) *missingBlocks = 0;
  try {
    SyncRun r{s, {}, 0, 0, false, false, false, false, {}};
    const int rc = synchronize(r, doSync, validate || cleanup, cleanup);
    if (missingBlocks != nullptr) *missingBlocks = r.missing;
    return rc;
  } catch (...) {
    logCaughtException("synchronizeVaults");
    return platform::code(platform::Result::Exception);
  }
}

int runVaultSync(Settings& s, bool validate, bool& skip) {
  return synchronizeVaults(s, s.config.sync, validate, skip, false);
}

}  // namespace vorn
