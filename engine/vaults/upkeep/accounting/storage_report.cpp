// The storage report of the session log, the Storage row, the portal's
// storage figures and the quota check.
#include <string>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/log/caught_exception.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/summaries.h"
#include "engine/vaults/upkeep/accounting/storage_accounting.h"
#include "engine/vaults/slots/vault_slots.h"

namespace vorn {

namespace {

// Measures what the vaults hold and reports it to the session log, to a status sink and to the
// portal fields of the run. Both entry points take their figures from calc_storage_bytes and their
// stored total from storage_remote_total. storage_summary writes the catalogues back before it
// measures and accepts a partly measured set of vaults, while check_quota decides only when every
// remote vault counted has answered. The portal fields change only after a measurement that was
// accepted, so an early return leaves the previous figures standing.
constexpr uint64_t kMiB = 1048576;

// A vault with both flags is counted in both fields, so their sum can exceed the number of vaults.
struct VaultCounts {
  uint64_t backup = 0, storage = 0;  // remote backup vaults, remote storage vaults
};

// Slot 1 is bit 0, so rindices 5 (binary 101) means slots 1 and 3. Slot 0 has no bit and must not
// be passed: the shift count would be negative.
bool remoteBit(const SettingsConfig& config, int slot) { return ((config.rindices >> (slot - 1)) & 1u) != 0; }

VaultCounts countVaults(const SettingsConfig& config) {
  VaultCounts c;
  for (int slot = 1; slot < kVaultSlots; ++slot) {
    if (!remoteBit(config, slot)) continue;
    const uint32_t flags = config.rflags[static_cast<size_t>(slot)];
    if ((flags & kVaultFlagBackup) != 0) ++c.backup;
    if ((flags & kVaultFlagStorage) != 0) ++c.storage;
  }
  return c;
}

// The figures are read from the catalogues on disk: write back the ones held
// in memory first.
void saveCatalogues(Settings& s) {
  (void)saveMemoryDB(s.catalogues.fsDB);  // a failure is an Error there
  (void)saveMemoryDB(s.catalogues.statusDB);  // a failure is an Error there
  // Slot 0 is the local vault, switched by dolocal instead of a bit in rindices, which is why the
  // loop below starts at 1.
  if (s.config.dolocal != 0) (void)saveMemoryDB(s.catalogues.vaultDB[0]);  // a failure is an Error there
  for (int slot = 1; slot < kVaultSlots; ++slot)
    if (remoteBit(s.config, slot)) (void)saveMemoryDB(s.catalogues.vaultDB[static_cast<size_t>(slot)]);
}

std::string decimal(uint64_t value) { return std::to_string(value); }

void writePortalFigures(Settings& s, const StorageFigures& f, uint64_t remoteTotal) {
  // Both divisions truncate: 5000000 bytes become "5" with unit 1000, but "4" with 1024 (4882,
  // then 4). Less than one unit squared shows as "0".
  const uint64_t unit = s.config.powersoftwo != 0 ? 1024 : 1000;
  LegacyStatus& portal = s.run.legacyStatus;
  portal.scanSelected = decimal(f.selectedFiles);
  portal.selectedBytes = decimal(f.selectedBytes);
  portal.storageMB = decimal(remoteTotal / unit / unit);
}

// The %llu format needs exactly this type, and uint64_t is unsigned long on some platforms.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

void logLongForm(SettingsConfig& config, int level, const StorageFigures& f, const VaultCounts& c,
                 uint64_t remoteTotal) {
  // Sharing lines need the experimental setting and at least one storage vault; the short form
  // asks for the setting alone.
  const bool sharing = config.experimental != 0 && c.storage > 0;
  logLineBreak();
  logMessage(nullptr, level, "Selected for backup:     %llu files of size %s", ull(f.selectedFiles),
             formatByteSize(config, f.selectedBytes).c_str());
  logMessage(nullptr, level, "Restorable from backups: %llu file versions of size %s", ull(f.restorableVersions),
             formatByteSize(config, f.restorableBytes).c_str());
  if (sharing)
    logMessage(nullptr, level, "Selected for sharing:    %llu files of size %s", ull(f.sharedFiles),
               formatByteSize(config, f.sharedBytes).c_str());
  if (config.dolocal != 0)
    logMessage(nullptr, level, "%s storage:  %s total after compression, differentials, and block de-duplication",
               config.rname[0].c_str(), formatByteSize(config, f.localBytes).c_str());
  // Held in a named string so that the pointer from c_str() stays valid in whichever branch logs
  // it.
  const std::string remote = formatByteSize(config, remoteTotal);
  if (sharing)
    logMessage(nullptr, level,
               "Remote storage: %s total after compression, differentials, and block de-duplication across %llu "
               "remote backup vault(s) and %llu remote storage vault(s)",
               remote.c_str(), ull(c.backup), ull(c.storage));
  else
    logMessage(nullptr, level,
               "Remote storage: %s total after compression, differentials, and block de-duplication across %llu "
               "remote backup vault(s)",
               remote.c_str(), ull(c.backup));
  logLineBreak();
}

void logShortForm(SettingsConfig& config, int level, const StorageFigures& f, bool lastScan) {
  logMessage(nullptr, level, "%llu files of size %s have previously been backed up", ull(f.selectedFiles),
             formatByteSize(config, f.selectedBytes).c_str());
  // lastScan changes only the wording; the figures are the same.
  if (config.experimental != 0)
    logMessage(nullptr, level,
               lastScan ? "%llu files of size %s were selected for sharing in last scan"
                        : "%llu files of size %s have been selected for sharing",
               ull(f.sharedFiles), formatByteSize(config, f.sharedBytes).c_str());
  logLineBreak();
}

int summarise(Settings& s, bool shortForm, bool record, bool final, bool update, bool longForm, bool lastScan) {
  const int level = shortForm ? kLogScan : kLogData;
  saveCatalogues(s);
  const VaultCounts c = countVaults(s.config);
  const StorageStatusSink& sink = s.run.sinks.storage;
  if (record && sink.sessionStage) sink.sessionStage(s, "storage", 0);
  StorageFigures f;
  const StorageResult rc = calc_storage_bytes(s, f, true);
  // Nothing has been logged or handed to sink.storage yet, so a failed measurement leaves no half
  // report.
  if (rc != StorageResult::kMeasured) return storageCode(rc);
  // With 3 vaults counted and none measured the report stops here; with 1 of 3 measured it goes
  // on. No vault counted at all is not a failure.
  if (f.vaultsCounted > 0 && f.vaultsMeasured == 0) {
    logMessage(nullptr, kLogWarning, "Storage totals are not reported: none of the %d vault(s) could be measured",
               f.vaultsCounted);
    return storageCode(StorageResult::kNotMeasured);
  }
  const uint64_t remoteTotal = storage_remote_total(s.config, f);
  // shortForm wins over longForm. With both false the short wording is logged, but at kLogData.
  if (!shortForm && longForm)
    logLongForm(s.config, level, f, c, remoteTotal);
  else
    logShortForm(s.config, level, f, lastScan);
  if (record && sink.storage) sink.storage(s, f, c.backup, c.storage, remoteTotal, final, update);
  writePortalFigures(s, f, remoteTotal);
  return 0;
}

// The stored total is known only when every vault counted towards it
// answered (and at least one vault did).
bool remoteTotalKnown(const StorageFigures& f) {
  // With no remote vault, 0 == 0 holds and a measured local vault is enough. With 2 remote vaults
  // counted and 1 measured the total is unknown.
  return f.vaultsMeasured > 0 && f.remoteMeasured == f.remoteCounted;
}

}  // namespace

// Turns any exception into a result code, so none from the measuring or the sinks reaches the
// caller.
int storage_summary(Settings& s, bool shortForm, bool record, bool final, bool update, bool longForm,
                    bool lastScan) {
  try {
    return summarise(s, shortForm, record, final, update, longForm, lastScan);
  } catch (...) {
    logCaughtException("storage_summary");
    logMessage(nullptr, kLogError, "TRAP in storage_summary()");
    return platform::code(platform::Result::Exception);
  }
}

// Being over quota is still a return of 0, told through exceeded. On a nonzero return exceeded is
// false and remaining is UINT64_MAX, the same as for no quota, so the result must be looked at
// first.
int check_quota(Settings& s, bool& exceeded, uint64_t& remaining) {
  remaining = UINT64_MAX;
  exceeded = false;
  if (s.config.quotamb <= 0) return 0;
  const StorageStatusSink& sink = s.run.sinks.storage;
  if (sink.sessionStage) sink.sessionStage(s, "checking quota", 0);
  StorageFigures f;
  const StorageResult rc = calc_storage_bytes(s, f, true);
  if (rc != StorageResult::kMeasured) {
    logMessage(nullptr, kLogFatal, "error %d encountered in checking quota", storageCode(rc));
    return storageCode(rc);
  }
  if (!remoteTotalKnown(f)) {
    logMessage(nullptr, kLogFatal,
               "Remote storage cannot be measured (%d of %d vault(s) answered), so the quota of %d MB cannot be "
               "checked; nothing is stored until it can",
               f.vaultsMeasured, f.vaultsCounted, s.config.quotamb);
    return storageCode(StorageResult::kNotMeasured);
  }
  // Widened before multiplying: 4096 MB is already 2^32 bytes, too much for a 32-bit int. A quota
  // MB is 1048576 bytes whatever powersoftwo says.
  const uint64_t quota = static_cast<uint64_t>(s.config.quotamb) * kMiB;
  const uint64_t stored = storage_remote_total(s.config, f);
  // Compares whole MB, rounded down. For a quota of 100, 104857599 bytes give 99 and leave 1 byte;
  // 104857600 give 100 and count as exceeded. Stored is therefore below quota in this branch and
  // the subtraction cannot wrap.
  if (stored / kMiB < static_cast<uint64_t>(s.config.quotamb)) {
    remaining = quota - stored;
    logMessage(nullptr, kLogInfo, "Remote storage is < quota %d MB", s.config.quotamb);
  } else {
    exceeded = true;
    // Marks the whole run as over quota; a later check that passes does not reset it here.
    s.run.quotaExceeded.store(1);
    remaining = 0;
    logMessage(nullptr, kLogFatal,
               "Remote storage quota exceeded: stored %s, quota %d MB.  Please contact your backup host to increase "
               "your quota",
               formatByteSize(s.config, stored).c_str(), s.config.quotamb);
  }
  logLineBreak();
  writePortalFigures(s, f, stored);
  return 0;
}

}  // namespace vorn
