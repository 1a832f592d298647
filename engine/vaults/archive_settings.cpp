// archive_settings: the selections, the INI file and the encrypted key chain
// in the settings folder and today's day folder of each vault.
#include <cstdio>

#include "engine/foundation/log/logger.h"
#include "engine/foundation/time/dates.h"
#include "engine/vaults/archive_places.h"
#include "engine/vaults/housekeeping_sink.h"
#include "engine/vaults/vault_archive.h"
#include "platform/files.h"

namespace vorn {

namespace {

// Into the day folder first, and into the settings folder only when that
// worked, so that the newest copy is never one the day folder lacks.
int storeSettingsFile(Settings& settings, int slot, const std::string& day, const std::string& local,
                      const std::string& name, const std::string& displayName) {
  if (storeArchive(settings, slot, kRpSettings, day, local, name, displayName) != 0) return 1;
  return storeArchive(settings, slot, kRpSettings, {}, local, name, displayName) != 0 ? 1 : 0;
}

// "<base>.installed_YYYY-MM-DD": the names of the settings of an installation
// that has no selections yet.
std::string installedStem(const Settings& settings) {
  const std::tm now = currentTime(false);
  char date[32];
  std::snprintf(date, sizeof date, "%04u-%02u-%02u", static_cast<unsigned>(now.tm_year + 1900),
                static_cast<unsigned>(now.tm_mon + 1), static_cast<unsigned>(now.tm_mday));
  return settings.baseName + ".installed_" + date;
}

}  // namespace

int archive_settings(Settings& settings) {
  const std::vector<int> slots = archiveSlots(settings);
  if (slots.empty()) return 0;
  const std::string sel = platform::joinPath(settings.path, settings.baseName + ".sel");
  const std::string ini = platform::joinPath(settings.path, settings.baseName + ".ini");
  const std::string key = platform::joinPath(settings.path, settings.baseName + ".key");
  const std::string sealed = archiveWorkPath(settings, settings.baseName + ".rkey");
  const bool selections = platform::statFollowingLinks(sel).size > 0;
  const std::string stem = selections ? settings.baseName : installedStem(settings);
  int failures = 0;
  platform::removeFile(sealed);
  const int encrypted = housekeepingEncrypt(settings, key, sealed, 5);
  if (encrypted != 0) {
    logMessage(nullptr, kLogFatal, "Unable to backup encryption key chain, please contact technical support [code %d]",
               encrypted);
    ++failures;
  }
  const std::string day = archiveDayFolder();
  for (int slot : slots) {
    if (selections) failures += storeSettingsFile(settings, slot, day, sel, stem + ".sel", ".sel");
    failures += storeSettingsFile(settings, slot, day, ini, stem + ".ini", ".ini");
    if (encrypted == 0) failures += storeSettingsFile(settings, slot, day, sealed, stem + ".rkey", ".rkey");
  }
  platform::removeFile(sealed);
  return failures;
}

}  // namespace vorn
