// archive_settings: the selections, the INI file and the encrypted key chain
// in the settings folder and today's day folder of each vault.
#include <cstdio>

#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/own_files.h"
#include "engine/foundation/time/dates.h"
#include "engine/vaults/upkeep/archives/archive_places.h"
#include "engine/vaults/upkeep/housekeeping_sink.h"
#include "engine/vaults/upkeep/archives/vault_archive.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

// Into the day folder first, and into the settings folder only when that
// worked, so that the newest copy is never one the day folder lacks; each
// object stored recorded in the ledger as made from digest.
int storeSettingsFile(Settings& settings, const ArchiveFolders& f, const std::string& day, const std::string& local,
                      const std::string& name, const std::string& displayName, const std::string& digest,
                      ArchiveLedger& ledger) {
  const uint64_t size = platform::statFollowingLinks(local).size;
  if (storeArchive(settings, f.slot, kRpSettings, day, local, name, displayName) != 0) return 1;
  recordArchived(ledger, f.slot, vaultObject(f.dayPath, name), size, digest);
  if (storeArchive(settings, f.slot, kRpSettings, {}, local, name, displayName) != 0) return 1;
  recordArchived(ledger, f.slot, vaultObject(f.folderPath, name), size, digest);
  return 0;
}

// "<base>.installed_YYYY-MM-DD": the names of the settings of an installation
// that has no selections yet.
std::string installedStem(const SettingsConfig& config) {
  const std::tm now = currentTime(false);
  char date[32];
  std::snprintf(date, sizeof date, "%04u-%02u-%02u", static_cast<unsigned>(now.tm_year + 1900),
                static_cast<unsigned>(now.tm_mon + 1), static_cast<unsigned>(now.tm_mday));
  return config.baseName + ".installed_" + date;
}

}  // namespace

int archive_settings(Settings& settings, int* failedSteps) {
  const std::vector<int> slots = archiveSlots(settings);
  if (slots.empty()) return archiveOutcome(0, failedSteps);
  const std::string sel = platform::joinPath(settings.config.path, settings.config.baseName + ".sel");
  const std::string ini = platform::joinPath(settings.config.path, settings.config.baseName + ".ini");
  const std::string key = platform::joinPath(settings.config.path, settings.config.baseName + ".key");
  const std::string sealed = archiveWorkPath(settings.config, settings.config.baseName + ".rkey");
  const bool selections = platform::statFollowingLinks(sel).size > 0;
  const std::string stem = selections ? settings.config.baseName : installedStem(settings.config);
  const std::string day = archiveDayFolder();
  // A file whose content every slot holds, in its folder and today's, is
  // not stored again; the key chain is not even sealed then.
  ArchiveLedger ledger = loadArchiveLedger(settings.config);
  std::vector<ArchiveFolders> folders = listArchiveFolders(settings, slots, kRpSettings, day);
  const std::string selDigest = selections ? wholeFileDigest(sel) : std::string();
  const std::string iniDigest = wholeFileDigest(ini);
  const std::string keyDigest = sealedContentDigest(settings.config, wholeFileDigest(key));
  bool sealNeeded = false;
  for (const ArchiveFolders& f : folders) sealNeeded = sealNeeded || !archivedIn(ledger, f, stem + ".rkey", keyDigest);
  int failures = 0;
  int encrypted = 0;
  if (sealNeeded) {
    removeOwnFile(sealed);
    encrypted = housekeepingEncrypt(settings, key, sealed, 5);
    if (encrypted != 0) {
      logMessage(nullptr, kLogFatal,
                 "Unable to backup encryption key chain, please contact technical support [code %d]", encrypted);
      ++failures;
    }
  }
  for (const ArchiveFolders& f : folders) {
    if (selections && !archivedIn(ledger, f, stem + ".sel", selDigest))
      failures += storeSettingsFile(settings, f, day, sel, stem + ".sel", ".sel", selDigest, ledger);
    if (!archivedIn(ledger, f, stem + ".ini", iniDigest))
      failures += storeSettingsFile(settings, f, day, ini, stem + ".ini", ".ini", iniDigest, ledger);
    if (sealNeeded && encrypted == 0 && !archivedIn(ledger, f, stem + ".rkey", keyDigest))
      failures += storeSettingsFile(settings, f, day, sealed, stem + ".rkey", ".rkey", keyDigest, ledger);
  }
  removeOwnFile(sealed);
  saveArchiveLedger(settings.config, ledger);
  freeArchiveFolders(folders);
  return archiveOutcome(failures, failedSteps);
}

}  // namespace vorn
