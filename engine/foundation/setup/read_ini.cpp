#include "engine/foundation/setup/read_ini.h"

#include <cstdio>
#include <string_view>
#include <utility>

#include "engine/foundation/config/crypto_defaults.h"
#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/time/dates.h"
#include "engine/foundation/keys/digests.h"
#include "engine/foundation/system/host_facts.h"
#include "engine/foundation/config/ini.h"
#include "engine/foundation/config/paths.h"
#include "engine/foundation/keys/keychain.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/program_files.h"
#include "engine/foundation/system/public_ip.h"
#include "engine/foundation/config/secure_wipe.h"
#include "engine/foundation/config/settings_life.h"
#include "engine/foundation/setup/free_ini.h"
#include "engine/foundation/catalogue/status_db.h"
#include "engine/foundation/text/text.h"
#include "engine/foundation/catalogue/vault_db.h"
#include "engine/foundation/config/vault_slot_rule.h"
#include "engine/foundation/catalogue/rebuild/verified_open.h"
#include "platform/errors.h"
#include "platform/fs/files.h"
#include "platform/host/identity.h"

namespace vorn {


namespace {

// Runs one stage; an exception that escapes it becomes the stage's result.
template <class F>
int guarded(int trapResult, F&& stage) {
  try {
    return stage();
  } catch (...) {
    return trapResult;
  }
}

int readKeyChainGuarded(Settings& s) {
  return guarded(kReadIniKeyChainTrap, [&] { return readKeyChain(s.config, s.secrets, keyChainPath(s.config)); });
}

// The private crypto settings come first: the record key that deciphers the
// key chain depends on them. A file that is there but cannot be used stops
// the run, since going on with the built-in key would decipher every secret
// wrongly.
int readCryptoAndKeyChain(Settings& s) {
  const std::string conf = cryptoDefaultsPath(s.config.path, s.config.baseName);
  int rc = readCryptoDefaultsFile(s.config, conf);
  if (rc != 0) {
    logMessage(conf.c_str(), kLogFatal, "crypto settings file [%s] cannot be used (%d)", conf.c_str(), rc);
    return kReadIniCryptoDefaults;
  }
  return readKeyChainGuarded(s);
}

// Remote slot j is in use when its flags mark it for backup or storage.
void markRemoteSlots(SettingsConfig& config) {
  config.rindices = 0;
  for (int j = 1; j < kVaultSlots; ++j) {
    if (config.rflags[j] & 3u) config.rindices = static_cast<uint16_t>(config.rindices | (1u << (j - 1)));
  }
}

void lowerCaseIdentity(SettingsConfig& config) {
  lowerCaseInPlace(config.domain);
  lowerCaseInPlace(config.computer);
  logMessage(nullptr, kLogDebug, "readINI: ACCOUNT: [%s], DOMAIN: [%s], COMPUTER: [%s]", config.account.c_str(),
             config.domain.c_str(), config.computer.c_str());
}

// A record key text set in the INI file was not known when the key chain was
// read: read it again, so that the identity records are deciphered with it.
// A lockGUI of the key chain still wins over the INI's.
int rereadKeyChain(Settings& s) {
  const int32_t lock = s.config.lockGUI;
  int rc = readKeyChainGuarded(s);
  if (s.config.lockGUI == 0) s.config.lockGUI = lock;
  markRemoteSlots(s.config);
  lowerCaseIdentity(s.config);
  return rc;
}

// The INI file, then the pending settings file, whose values win.
// undecoded: the key chain's records did not decode with the record key
// known before the INI file was read; unless the INI file names another one
// that decodes them, the run stops here.
int readSettingsFiles(Settings& s, bool quiet, bool undecoded) {
  if (quiet && !platform::pathExists(s.config.iniPath)) return kReadIniNoIni;
  std::string keyText = s.config.crypto.recordKeyText;
  int rc = parseINI(s.config, s.config.iniPath);
  const bool pending = rc == 0 && applyPendingSettings(s, s.run.iniImportRun.load());
  const bool keyChanged = s.config.crypto.recordKeyText != keyText;
  secureWipe(keyText);
  if (rc != 0) return rc;
  if (keyChanged && (rc = rereadKeyChain(s)) != 0) return rc;
  if (undecoded && !keyChanged) return kKeyChainUndecodable;
  // Pending values can change what the key chain holds as well (lockGUI).
  // The values are in force for this run whether or not the file took them.
  if (pending) (void)writeKeyChain(s.config, s.secrets, keyChainPath(s.config));
  setDebugLogging(s.config.debug);
  return 0;
}

// The console port the scheduling service chose, when the INI names none. It
// is the service's, not the user's: no write of the INI file takes it.
void consolePortFromRegistry(SettingsConfig& config) {
  if (config.GUITCP != 0) return;
  uint32_t port = 0;
  if (readRegistryDWORD(port, "SOFTWARE\\" + config.baseName + "_scheduler", "TCPPort") == 0 && port != 0) {
    config.GUITCP = static_cast<int32_t>(port);
    config.GUITCPFromService = true;
  }
}

// A computer or domain name becomes a folder of the vault: one plain segment.
bool isFolderSegment(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && platform::isSafeRelativePath(name);
}

// 1 when the run restores another computer's backups (the names are then
// swapped), 0 when not, or kReadIniBadSourceName.
int swapForRestore(SettingsConfig& config, const std::string& dbFolder, std::string* sourceDomain,
                   std::string* sourceComputer) {
  if (!sourceDomain || !sourceComputer || sourceDomain->empty() || sourceComputer->empty()) return 0;
  if (!isFolderSegment(*sourceDomain) || !isFolderSegment(*sourceComputer)) {
    logMessage(nullptr, kLogFatal, "cannot restore from [%s@%s]: not a computer and domain name",
               sourceComputer->c_str(), sourceDomain->c_str());
    return kReadIniBadSourceName;
  }
  logMessage(nullptr, kLogDebug, "NOTE: restoring data backed up from %s@%s to computer %s@%s using DBs in [%s]",
             sourceComputer->c_str(), sourceDomain->c_str(), config.computer.c_str(), config.domain.c_str(),
             dbFolder.c_str());
  std::swap(config.domain, *sourceDomain);
  std::swap(config.computer, *sourceComputer);
  return 1;
}

// Everything up to the working folders: identity, key chain, INI files, host
// facts and remote paths. 0, 1 (restoring from another computer) or a failure.
int fillRecord(Settings& s, bool quiet, const std::string& dbFolder, std::string* sourceDomain,
               std::string* sourceComputer) {
  freeINI(s);
  setProcessAccount(s.config);
  setFatalFlagTarget(&s.run.fatalFlag);
  setRunDefaults(s.config);
  setProgramIdentity(s.config);
  (void)writeLegalTexts(s.config);  // texts for the reader beside the program; the run needs none of them
  setDefaultFolders(s.config);
  discoverComputerAndDomain(s.config);
  int rc = readCryptoAndKeyChain(s);
  // The INI file may name the record key the key chain was written with.
  const bool undecoded = rc == kKeyChainUndecodable;
  if (rc != 0 && !undecoded) return rc;
  markRemoteSlots(s.config);
  lowerCaseIdentity(s.config);
  gatherHostFacts(s.config);
  rc = readSettingsFiles(s, quiet, undecoded);
  if (rc != 0) return rc;
  consolePortFromRegistry(s.config);
  normaliseFolders(s.config);
  if (s.config.organization.empty()) {
    logMessage(s.config.iniPath.c_str(), kLogFatal, "No organization specified in INI file [%s]",
               s.config.iniPath.c_str());
    return kReadIniNoOrganization;
  }
  if (s.config.billcode.empty()) s.config.billcode = defaultBillcode(s.config);
  buildRemotePaths(s.config);
  rc = swapForRestore(s.config, dbFolder, sourceDomain, sourceComputer);
  buildVaultRemotePath(s.config);
  return rc;
}

struct FolderOutcome {
  int result = 0;
  uint32_t error = 0;
  std::string wantedLogs, wantedCache;  // as configured, before a replacement
};

// Is the local vault's data folder missing while its database records
// blocks (or cannot be read)? Then its disk is not mounted, or the folder
// was moved: the vault is unavailable for this run, and no folder is made
// in its place, where the run would store a fraction of the data beside an
// empty mount point. The first backup into a new vault folder (a database
// that records no block) still makes it.
bool localVaultAway(const Settings& s, const std::string& dbDir, int64_t& recorded) {
  if (!slotInUse(s, 0) || s.config.vault.empty()) return false;
  const std::string data = platform::joinPath(s.config.vault, s.config.remotePaths[kRpVault]);
  if (platform::statFollowingLinks(data).isDir) return false;
  recorded = countRecordedBlocks(platform::joinPath(dbDir, vaultDBFileName(0, s.config.rmethod[0])));
  return recorded < 0 || !vaultLookShowsVault(static_cast<uint64_t>(recorded), 0);
}

FolderOutcome prepareFolders(Settings& s, const std::string& dbDir) {
  FolderOutcome f;
  f.wantedLogs = s.config.logs;
  f.wantedCache = s.config.cache;
  // Left out before initFolders, which makes the vault's folders only for
  // a vault in use.
  s.run.localVaultAway = localVaultAway(s, dbDir, s.run.localVaultRecorded);
  if (s.run.localVaultAway) dropSlotForRun(s.run, 0);
  f.result = initFolders(s, f.error);
  if (f.result >= 5) dropSlotForRun(s.run, 0);
  return f;
}

void startSessionLog(Settings& s) {
  s.config.log = sessionLogPath(s, currentTime(false));
  setSessionLogPath(s.config.log);
  setLogHeaderPending(true);
}

void checkLocalRestore(Settings& s, const std::string& dbDir, const std::string& dbFolder) {
  logMessage(nullptr, kLogRestore, "restoring data backed up from %s@%s using DBs in [%s]", s.config.computer.c_str(),
             s.config.domain.c_str(), dbFolder.c_str());
  if (!platform::pathExists(platform::joinPath(dbDir, vaultDBFileName(0, 0)))) {
    dropSlotForRun(s.run, 0);
    logMessage(nullptr, kLogDebug, "No local vault0000.db found for restoring from, so will do server side restore");
  } else if (slotInUse(s, 0)) {
    logMessage(nullptr, kLogDebug, "Local vault0000.db found so local restore is possible");
  } else {
    logMessage(nullptr, kLogDebug, "Local vault0000.db found BUT disabled via INI so will do remote restore");
  }
}

// How one catalogue is named in the messages about opening it.
struct CatalogueKind {
  const char* name;      // in "encountered in opening <name>, ..."
  const char* trapName;  // in "exception encountered in opening <trapName>, ..."
  int failResult, trapResult;
};

constexpr CatalogueKind kStatusKind{"internal status database", "internal status database", kReadIniStatusDB,
                                    kReadIniStatusDBTrap};
constexpr CatalogueKind kFSKind{"internal file storage database", "internal file storage database", kReadIniFSDB,
                                kReadIniFSDBTrap};
constexpr CatalogueKind kVaultKind{"storage DB", "internal database for remote storage", kReadIniVaultDB,
                                   kReadIniVaultDBTrap};

template <class Open>
int openCatalogue(DBHandle& h, const std::string& file, const CatalogueKind& kind, Open&& open) {
  int rc;
  try {
    rc = open();
  } catch (...) {
    logMessage(file.c_str(), kLogFatal, "exception encountered in opening %s, filename [%s]", kind.trapName,
               file.c_str());
    return kind.trapResult;
  }
  if (rc != 0) {
    logMessage(file.c_str(), kLogFatal, "encountered in opening %s, filename [%s], SQL error %d", kind.name,
               file.c_str(), rc);
    return kind.failResult;
  }
  (void)saveMemoryDB(h);  // a failure is an Error there
  return 0;
}

void reportFolders(Settings& s, bool quiet, const FolderOutcome& f, bool& folderFailure, bool& localVaultFailure) {
  if (f.result == 1) {
    if (!quiet)
      logMessage(f.wantedLogs.c_str(), kLogFatal,
                 "Microsoft System Error %ld encountered for User [%s] when trying to access logs folder [%s] so "
                 "trying [%s] instead.",
                 static_cast<long>(f.error), s.config.processAccount.c_str(), f.wantedLogs.c_str(),
                 s.config.logs.c_str());
    folderFailure = true;
  } else if (f.result == 2) {
    if (!quiet)
      logMessage(f.wantedCache.c_str(), kLogFatal,
                 "Microsoft System Error %ld encountered for User [%s] when trying to access cache folder [%s].",
                 static_cast<long>(f.error), s.config.processAccount.c_str(), f.wantedCache.c_str());
    folderFailure = true;
  } else if (f.result == 4) {
    s.config.doauxiliary = 0;
  } else if (f.result >= 5) {
    localVaultFailure = true;
    dropSlotForRun(s.run, 0);
  }
  if (s.run.localVaultAway) localVaultFailure = true;
}

// status.db, checked before use (a damaged one is rebuilt there). The run
// that records no session goes on without one that cannot be used; the one
// that does ends.
int openStatusCatalogue(Settings& s, const std::string& file) {
  auto open = [&] { return openStatusDBVerified(file, s.catalogues.statusDB); };
  if (!s.run.statusDBNeeded.load()) {
    const int rc = guarded(kCatalogueTrapped, open);
    if (rc != 0)
      logMessage(file.c_str(), kLogWarning, "internal status database [%s] cannot be used (%d); going on without it",
                 file.c_str(), rc);
    return 0;
  }
  const int rc = openCatalogue(s.catalogues.statusDB, file, kStatusKind, open);
  if (rc != 0)
    logMessage(file.c_str(), kLogFatal,
               "internal status database [%s] cannot be used (the line before says why); the run cannot record its "
               "session",
               file.c_str());
  return rc;
}

// A slot whose method stores nothing is not used at all.
void dropUnsupportedSlot(Settings& s, int slot) {
  logMessage(nullptr, kLogWarning, "vault slot %d [%s] uses method %u, which stores no data; the slot is not used",
             slot, s.config.rname[slot].c_str(), static_cast<unsigned>(s.config.rmethod[slot]));
  dropSlotForRun(s.run, slot);
}

int openVaultDatabases(Settings& s, const std::string& dbDir) {
  for (int slot = 0; slot < kVaultSlots; ++slot) {
    if (!slotInUse(s, slot)) continue;
    const uint16_t method = s.config.rmethod[slot];
    if (!slotMethodStoresData(slot, method)) {
      dropUnsupportedSlot(s, slot);
      continue;
    }
    const std::string file = platform::joinPath(dbDir, vaultDBFileName(static_cast<unsigned>(slot), method));
    DBHandle& h = s.catalogues.vaultDB[static_cast<size_t>(slot)];
    int rc = openCatalogue(h, file, kVaultKind, [&] {
      return openVaultDBVerified(s.run, file, h, s.config.dbjournal, s.config.conservememory != 0);
    });
    if (rc != 0) return rc;
  }
  return 0;
}

// A key chain of an older, shorter layout is brought to the current one.
void upgradeShortKeyChain(Settings& s) {
  const std::string path = keyChainPath(s.config);
  platform::FileInfo fi = platform::statPath(path);
  // A short key chain still reads; it is rewritten at full size when it can be.
  if (fi.exists && fi.size < kKeyChainSize) (void)writeKeyChain(s.config, s.secrets, path);
}

// The working folders, the session log, the public address and the
// databases.
int openRun(Settings& s, bool quiet, const std::string& dbFolder, bool restoring, bool& folderFailure,
            bool& localVaultFailure) {
  const std::string dbDir = dbFolder.empty() ? s.config.path : dbFolder;
  FolderOutcome folders = prepareFolders(s, dbDir);
  startSessionLog(s);
  if (restoring) checkLocalRestore(s, dbDir, dbFolder);
  int rc = guarded(kReadIniPublicIPTrap, [&] { return getPublicIP(s.config, s.config.IP); });
  if (rc != 0) return rc;
  s.config.selPath = platform::joinPath(s.config.path, s.config.baseName + ".sel");

  const std::string statusFile = platform::joinPath(s.config.path, "status.db");
  rc = openStatusCatalogue(s, statusFile);
  if (rc != 0) return rc;
  const std::string fsFile = platform::joinPath(dbDir, "fs.db");
  rc = openCatalogue(s.catalogues.fsDB, fsFile, kFSKind, [&] {
    return openFSDBVerified(s.run, fsFile, s.catalogues.fsDB, s.config.dbjournal, s.config.conservememory != 0);
  });
  if (rc != 0) return rc;
  reportFolders(s, quiet, folders, folderFailure, localVaultFailure);
  rc = openVaultDatabases(s, dbDir);
  if (rc != 0) return rc;

  if (folderFailure) {
    platform::setLastError(folders.error);
    return kReadIniFolderFailure;
  }
  if (slotInUse(s, 0) && s.config.vault.empty()) dropSlotForRun(s.run, 0);
  upgradeShortKeyChain(s);
  if (folders.error != 0) platform::setLastError(folders.error);
  return 0;
}

bool keyChainUnreadable(int rc) {
  return rc == kReadIniKeyChainTrap || (rc <= kKeyChainTooSmall && rc >= kKeyChainUndecodable);
}

// A key chain that is there but cannot be read whole stops the run: the
// identity in it decides whose folders and status the run uses, and a guessed
// one would file this computer's data under another name. The reason goes
// into a session log in the logs folder the INI names (the INI is read for
// that alone); nothing is opened or written back.
int stopForKeyChain(Settings& s, int rc) {
  // Only for the logs folder: defaults stand for whatever the INI cannot give,
  // and a folder that cannot be made leaves the log where it can go.
  (void)parseINI(s.config, s.config.iniPath);
  normaliseFolders(s.config);
  (void)createDirectoryPath(s.config.logs);
  startSessionLog(s);
  const std::string path = keyChainPath(s.config);
  const char* what = rc == kKeyChainUndecodable
                         ? "holds records that do not decode with this installation's record key"
                         : "cannot be read whole";
  logMessage(path.c_str(), kLogFatal,
             "key chain file [%s] %s (%d); the computer's identity and keys are unknown, so nothing is run. Put back "
             "one of the dated copies kept beside it, or remove it and set them up again.",
             path.c_str(), what, rc);
  return rc;
}

}  // namespace

void discoverComputerAndDomain(SettingsConfig& config) {
  config.computer = platform::hostName();
  if (config.computer.empty()) {
    config.domain = config.computer = "query_failed";
    logMessage(nullptr, kLogDebug, "readINI 5: domain = [%s] computer = [%s]", config.domain.c_str(),
               config.computer.c_str());
    return;
  }
  config.domain = platform::domainName();
  if (!config.domain.empty()) {
    logMessage(nullptr, kLogDebug, "readINI 2: domain = [%s]", config.domain.c_str());
  } else {
    // A computer outside any domain belongs to the default workgroup.
    config.domain = "WORKGROUP";
    logMessage(nullptr, kLogDebug, "readINI 1: domain = [%s]", config.domain.c_str());
  }
  logMessage(nullptr, kLogDebug, "readINI 4: computer = [%s]", config.computer.c_str());
}

std::string defaultBillcode(const SettingsConfig& config) {
  std::string code;
  for (char c : config.baseName) {
    if (std::string_view(" \t\"'`").find(c) == std::string_view::npos) code.push_back(c);
  }
  int64_t id = 0;
  stringToID64(config.account + config.organization, kIDUpperCase, id);
  char hex[24];
  std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(id));
  return code + hex;
}

int readINI(Settings& s, bool quiet, const std::string& dbFolder, std::string* sourceDomain,
            std::string* sourceComputer, bool& folderFailure, bool& localVaultFailure) {
  folderFailure = false;
  localVaultFailure = false;
  try {
    int rc = fillRecord(s, quiet, dbFolder, sourceDomain, sourceComputer);
    if (keyChainUnreadable(rc)) return stopForKeyChain(s, rc);
    if (rc < 0 || rc > 1) return rc;
    return openRun(s, quiet, dbFolder, rc == 1, folderFailure, localVaultFailure);
  } catch (...) {
    return kReadIniTrap;
  }
}

}  // namespace vorn
