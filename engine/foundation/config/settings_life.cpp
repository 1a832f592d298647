#include "engine/foundation/config/settings_life.h"

#include <openssl/rand.h>

#include <cmath>
#include <memory>
#include <random>

#include "engine/foundation/time/dates.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/cache_owner.h"
#include "engine/foundation/config/paths.h"
#include "engine/foundation/config/vault_slot_rule.h"
#include "engine/foundation/text/text.h"
#include "platform/errors.h"
#include "platform/fs/files.h"
#include "platform/process/program.h"

namespace vorn {

namespace {

constexpr double kRandomMax = 4294967295.0;

int nowMinutes() {
  std::tm t = currentTime(false);
  return t.tm_hour * 60 + t.tm_min;
}

bool folderUsable(uint32_t rc) {
  return rc == 0 || rc == platform::kErrorFileExists || rc == platform::kErrorAlreadyExists;
}

// A cache folder made here is marked as the engine's own, so that it may be
// emptied after each run; one that already existed (the root among them) is
// left unmarked.
uint32_t createCacheFolder(const std::string& folder) {
  const uint32_t rc = createDirectoryPath(folder, 0700);
  if (rc == 0 && folderNormalForm(folder) != "/") markCacheFolderOwn(folder);
  return rc;
}

}  // namespace

uint32_t cryptoRandom32() {
  uint32_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) v = std::random_device{}();
  return v;
}

BackupTime drawBackupTime(int now, const std::function<uint32_t()>& random32) {
  BackupTime t;
  t.minute = static_cast<int32_t>(std::floor(random32() / kRandomMax * 59));
  for (;;) {
    t.hour = 18 + static_cast<int32_t>(std::floor(random32() / kRandomMax * 10));
    if (t.hour > 23) t.hour -= 24;
    // Minutes from the drawn time to now, across midnight too: 23:30 has
    // just passed at 00:10 as much as 18:10 has at 18:30.
    int sinceDrawn = (now - (t.hour * 60 + t.minute) + 24 * 60) % (24 * 60);
    if (sinceDrawn > 60) return t;
  }
}

namespace {

// Forgets the connections without closing them (freeINI closes them first).
void forgetCatalogue(DBHandle& h) {
  h.connectionState.clear();
  h.path.clear();
  h.db = nullptr;
  h.mode = kDBClosed;
}

// Clears what a settings read and the start-up tests learnt; the run's
// switches, set from the command line before the read, stay.
void clearRunFindings(RunState& run) {
  run.cancelFlag.store(0);
  run.fatalFlag.store(0);
  run.quotaExceeded.store(0);
  run.droppedSlots = 0;
  run.mbpsUp = {};
  run.mbpsDown = {};
  run.legacyStatus = {};
}

}  // namespace

void resetSettings(Settings& s) {
  static_cast<SettingsConfig&>(s) = SettingsConfig{};
  static_cast<SettingsSecrets&>(s) = SettingsSecrets{};
  forgetCatalogue(s.fsDB);
  forgetCatalogue(s.statusDB);
  for (auto& h : s.vaultDB) forgetCatalogue(h);
  clearRunFindings(s.run);
  s.weekdays = {0, 1, 1, 1, 1, 1, 0};
  s.weekend = {1, 0, 0, 0, 0, 0, 1};
  BackupTime t = drawBackupTime(nowMinutes(), cryptoRandom32);
  s.monfrihr = s.satsunhr = t.hour;
  s.monfrimin = s.satsunmin = t.minute;
  s.pausemonfrihr = s.pausesatsunhr = 9;
  s.pausemonfrimin = s.pausesatsunmin = 0;
  s.pausespeed = 0;
}

void setRunDefaults(Settings& s) {
  s.pausespeed = 128;
  s.waituntilday = 1;
  s.waituntilmonth = 1;
  s.waituntilyear = 2000;
  s.organization = "unspecified_organization";
  s.keepfreemb = 1000LL * 1000 * 1000;
  s.rname[0] = "Local";
}

// Windows added the long-path prefix to a drive-letter folder here; POSIX
// paths are used as they are.
void setProgramIdentity(Settings& s) {
  s.baseName = platform::programBaseName();
  s.path = platform::programFolder();
  s.iniPath = platform::joinPath(s.path, s.baseName + ".ini");
}

void setDefaultFolders(Settings& s) {
  s.cache = platform::joinPath(s.path, "cache");
  s.logs = platform::joinPath(s.path, "logs");
  s.vault = platform::joinPath(s.path, "vault");
}

void normaliseFolders(Settings& s) {
  for (std::string* f : {&s.path, &s.cache, &s.logs, &s.vault, &s.auxiliary, &s.plugins})
    *f = folderNormalForm(*f);
}

void buildRemotePaths(Settings& s) {
  std::string prefix = s.baseName + "/" + s.account;
  lowerCaseInPlace(prefix);
  static const char* kNames[kRemotePaths] = {"vault", "logs", "upgrade", "meta", "settings", "registration",
                                             "storage", "keys"};
  for (int i = kRpLogs; i < kRemotePaths; ++i)
    s.remotePaths[static_cast<size_t>(i)] = prefix + "/" + kNames[i] + "/" + s.domain + "/" + s.computer;
}

void buildVaultRemotePath(Settings& s) {
  std::string prefix = s.baseName + "/" + s.account;
  lowerCaseInPlace(prefix);
  s.remotePaths[kRpVault] = prefix + "/vault/" + s.domain + "/" + s.computer;
  for (auto& p : s.remotePaths) lowerCaseInPlace(p);
}

uint32_t createVaultFolder(const Settings& s, const std::string& relative) {
  constexpr uint32_t kVaultFolderMode = 0700;
  const uint32_t rc = createDirectoryPath(s.vault, kVaultFolderMode);
  if (!folderUsable(rc)) return rc;
  return createDirectoryPath(platform::joinPath(s.vault, relative), kVaultFolderMode, kVaultFolderMode);
}

int initFolders(Settings& s, uint32_t& error) {
  if (!s.logs.empty()) {
    error = createDirectoryPath(s.logs);
    if (!folderUsable(error)) {
      s.logs = platform::joinPath(s.path, "cache/logs");
      createDirectoryPath(s.logs);
      return 1;
    }
  }
  if (!s.cache.empty()) {
    error = createCacheFolder(s.cache);
    if (!folderUsable(error)) {
      s.cache = platform::joinPath(s.path, "cache/temp");
      createCacheFolder(s.cache);
      return 2;
    }
  }
  if (!slotInUse(s, 0) || s.vault.empty()) {
    error = 0;
    return 0;
  }
  if (s.doauxiliary && !s.auxiliary.empty()) {
    error = createDirectoryPath(s.auxiliary);
    if (!folderUsable(error)) {
      logMessage(s.auxiliary.c_str(), kLogError,
                 "Turning off Auxiliary vault synchronization since Microsoft System Error %ld encountered for User "
                 "[%s] when trying to access  folder [%s].",
                 static_cast<long>(error), s.processAccount.c_str(), s.auxiliary.c_str());
      s.doauxiliary = 0;
      return 4;
    }
  }
  error = createVaultFolder(s, s.remotePaths[kRpVault]);
  if (!folderUsable(error)) return 5;
  if (!s.plugins.empty()) {
    error = createDirectoryPath(s.plugins);
    if (!folderUsable(error)) return 6;
  }
  for (int i = kRpLogs; i < kRemotePaths; ++i) {
    error = createVaultFolder(s, s.remotePaths[static_cast<size_t>(i)]);
    if (!folderUsable(error)) return i == kRpKeys ? 12 : 6 + i;
  }
  error = 0;
  return 0;
}

std::string sessionLogPath(const Settings& s, const std::tm& now) {
  return platform::joinPath(s.logs, formatTimestamp(now) + ".html");
}

}  // namespace vorn
