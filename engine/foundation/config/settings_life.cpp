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
  // An unmarked folder is only never emptied by the engine.
  if (rc == 0 && folderNormalForm(folder) != "/") (void)markCacheFolderOwn(folder);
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

}  // namespace

void clearRunFindings(RunState& run) {
  run.cancelFlag.store(0);
  run.fatalFlag.store(0);
  run.quotaExceeded.store(0);
  run.droppedSlots = 0;
  run.localVaultAway = false;
  run.localVaultRecorded = 0;
  run.mbpsUp = {};
  run.mbpsDown = {};
  run.legacyStatus = {};
}

void resetConfig(SettingsConfig& config) {
  config = SettingsConfig{};
  config.weekdays = {0, 1, 1, 1, 1, 1, 0};
  config.weekend = {1, 0, 0, 0, 0, 0, 1};
  BackupTime t = drawBackupTime(nowMinutes(), cryptoRandom32);
  config.monfrihr = config.satsunhr = t.hour;
  config.monfrimin = config.satsunmin = t.minute;
  config.pausemonfrihr = config.pausesatsunhr = 9;
  config.pausemonfrimin = config.pausesatsunmin = 0;
  config.pausespeed = 0;
}

void resetSettings(Settings& s) {
  resetConfig(s.config);
  s.secrets = SettingsSecrets{};
  forgetCatalogue(s.catalogues.fsDB);
  forgetCatalogue(s.catalogues.statusDB);
  for (auto& h : s.catalogues.vaultDB) forgetCatalogue(h);
  clearRunFindings(s.run);
}

void setRunDefaults(SettingsConfig& config) {
  config.pausespeed = 128;
  config.waituntilday = 1;
  config.waituntilmonth = 1;
  config.waituntilyear = 2000;
  config.organization = "unspecified_organization";
  config.keepfreemb = 1000LL * 1000 * 1000;
  config.rname[0] = "Local";
}

// Windows added the long-path prefix to a drive-letter folder here; POSIX
// paths are used as they are.
void setProgramIdentity(SettingsConfig& config) {
  config.baseName = platform::programBaseName();
  config.path = platform::programFolder();
  config.iniPath = platform::joinPath(config.path, config.baseName + ".ini");
}

void setDefaultFolders(SettingsConfig& config) {
  config.cache = platform::joinPath(config.path, "cache");
  config.logs = platform::joinPath(config.path, "logs");
  config.vault = platform::joinPath(config.path, "vault");
}

void normaliseFolders(SettingsConfig& config) {
  for (std::string* f : {&config.path, &config.cache, &config.logs, &config.vault, &config.auxiliary, &config.plugins})
    *f = folderNormalForm(*f);
}

void buildRemotePaths(SettingsConfig& config) {
  std::string prefix = config.baseName + "/" + config.account;
  lowerCaseInPlace(prefix);
  static const char* kNames[kRemotePaths] = {"vault", "logs", "upgrade", "meta", "settings", "registration",
                                             "storage", "keys"};
  for (int i = kRpLogs; i < kRemotePaths; ++i)
    config.remotePaths[static_cast<size_t>(i)] = prefix + "/" + kNames[i] + "/" + config.domain + "/" + config.computer;
}

void buildVaultRemotePath(SettingsConfig& config) {
  std::string prefix = config.baseName + "/" + config.account;
  lowerCaseInPlace(prefix);
  config.remotePaths[kRpVault] = prefix + "/vault/" + config.domain + "/" + config.computer;
  for (auto& p : config.remotePaths) lowerCaseInPlace(p);
}

uint32_t createVaultFolder(const SettingsConfig& config, const std::string& relative) {
  constexpr uint32_t kVaultFolderMode = 0700;
  const uint32_t rc = createDirectoryPath(config.vault, kVaultFolderMode);
  if (!folderUsable(rc)) return rc;
  return createDirectoryPath(platform::joinPath(config.vault, relative), kVaultFolderMode, kVaultFolderMode);
}

int initFolders(Settings& s, uint32_t& error) {
  if (!s.config.logs.empty()) {
    error = createDirectoryPath(s.config.logs);
    if (!folderUsable(error)) {
      s.config.logs = platform::joinPath(s.config.path, "cache/logs");
      (void)createDirectoryPath(s.config.logs);  // the result 1 already says the logs folder failed
      return 1;
    }
  }
  if (!s.config.cache.empty()) {
    error = createCacheFolder(s.config.cache);
    if (!folderUsable(error)) {
      s.config.cache = platform::joinPath(s.config.path, "cache/temp");
      createCacheFolder(s.config.cache);
      return 2;
    }
  }
  if (!slotInUse(s, 0) || s.config.vault.empty()) {
    error = 0;
    return 0;
  }
  if (s.config.doauxiliary && !s.config.auxiliary.empty()) {
    error = createDirectoryPath(s.config.auxiliary);
    if (!folderUsable(error)) {
      logMessage(s.config.auxiliary.c_str(), kLogError,
                 "Turning off Auxiliary vault synchronization since Microsoft System Error %ld encountered for User "
                 "[%s] when trying to access  folder [%s].",
                 static_cast<long>(error), s.config.processAccount.c_str(), s.config.auxiliary.c_str());
      s.config.doauxiliary = 0;
      return 4;
    }
  }
  error = createVaultFolder(s.config, s.config.remotePaths[kRpVault]);
  if (!folderUsable(error)) return 5;
  if (!s.config.plugins.empty()) {
    error = createDirectoryPath(s.config.plugins);
    if (!folderUsable(error)) return 6;
  }
  for (int i = kRpLogs; i < kRemotePaths; ++i) {
    error = createVaultFolder(s.config, s.config.remotePaths[static_cast<size_t>(i)]);
    if (!folderUsable(error)) return i == kRpKeys ? 12 : 6 + i;
  }
  error = 0;
  return 0;
}

std::string sessionLogPath(const Settings& s, const std::tm& now) {
  // Runs that start in the same second each get a log of their own: the
  // name is claimed by creating the file, and a name another run holds is
  // passed over for the next "_NN" one, which sorts after it. Where nothing
  // can be created (no logs folder yet) the plain name stands, and the
  // logger reports its failure.
  constexpr int kNamesPerSecond = 100;
  const std::string stem = platform::joinPath(s.config.logs, formatTimestamp(now));
  for (int n = 1; n < kNamesPerSecond; ++n) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "_%02d", n);
    const std::string path = stem + (n == 1 ? "" : suffix) + ".html";
    if (platform::createExclusive(path) != platform::kErrorFileExists) return path;
  }
  return stem + ".html";
}

}  // namespace vorn
