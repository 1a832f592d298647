#include "engine/runs/takeover/retrieve_history.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_check.h"
#include "engine/foundation/catalogue/rebuild/verified_open.h"
#include "engine/foundation/catalogue/local_vault_aside.h"
#include "engine/foundation/catalogue/vault_db.h"
#include "engine/foundation/config/ini.h"
#include "engine/foundation/config/paths.h"
#include "engine/foundation/config/retrieved_settings.h"
#include "engine/foundation/config/settings_life.h"
#include "engine/foundation/keys/secret_records.h"
#include "engine/foundation/config/secure_wipe.h"
#include "engine/foundation/log/caught_exception.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/own_files.h"
#include "engine/foundation/time/dates.h"
#include "engine/runs/takeover/account_folders.h"
#include "engine/runs/format/key_file_wrappers.h"
#include "engine/vaults/slots/vault_slots.h"
#include "engine/vaults/upkeep/archives/vault_archive.h"
#include "platform/errors.h"
#include "platform/fs/file_copy.h"
#include "platform/fs/file_restore.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

constexpr uint32_t kPrivateFile = 0600;

// Status records are neither posted nor mirrored while the catalogues are
// being swapped; the previous setting comes back on every return.
class RemoteStatusPause {
 public:
  explicit RemoteStatusPause(Settings& s) : s_(s), was_(s.run.remote_status_enabled.exchange(false)) {}
  ~RemoteStatusPause() { s_.run.remote_status_enabled.store(was_); }
  RemoteStatusPause(const RemoteStatusPause&) = delete;
  RemoteStatusPause& operator=(const RemoteStatusPause&) = delete;

 private:
  Settings& s_;
  bool was_;
};

struct Retrieval {
  explicit Retrieval(Settings& settings) : s(settings) {}
  Settings& s;
  int slot = kNoHistoryVault;
  std::string folder;  // the program folder
  std::string domain, computer;
  std::string metaFolder, settingsFolder, logsFolder;  // as the slot names them
  // The vault databases taken over: every remote slot the run uses, and the
  // local vault's own when the local vault folder is what is read, since
  // its blocks are then the target's.
  std::vector<VaultDatabaseName> databases;

  std::string local(const std::string& name) const { return platform::joinPath(folder, name); }
  std::string base() const { return s.config.baseName; }
};

// One replaced file: put back from its ".before" copy, or removed when there
// was none to keep.
struct Replaced {
  std::string file, before;
  bool hadFile;
};

void logFailure(const char* prefix, int number, const std::string& path, int code) {
  logMessage(nullptr, -kLogError, "%s History retrieval (%d) failed in replacing %s, with internal error (%d)", prefix,
             number, path.c_str(), code);
}

// Fetches the newest copy of the object that passes check: the folder's
// own, else the newest dated copy beside it, with a line that names the
// copy taken in place of the newest. The folder's own failure otherwise.
ArchivedCopy fetchUsable(Retrieval& r, const std::string& remoteFolder, const std::string& name,
                         const std::string& localPath, const std::string& displayName,
                         const std::function<int()>& check) {
  removeOwnFile(localPath);
  const std::string remote = slotObject(remoteFolder, name);
  logMessage(nullptr, -kLogInfo, "History retrieval, downloading [%s] to [%s]", remote.c_str(), localPath.c_str());
  ArchivedCopy copy = fetchNewestUsableCopy(r.s, r.slot, remoteFolder, name, localPath, displayName, check);
  if (copy.rc == 0 && copy.object != remote)
    logMessage(nullptr, kLogWarning, "History retrieval, the newest copy [%s] cannot be used; took the copy [%s]",
               remote.c_str(), copy.object.c_str());
  return copy;
}

// A database fetched as it is must read whole.
int databaseCheck(const std::string& path) {
  return databaseFileReadsWhole(path) ? 0 : kCatalogueUnusable;
}

// A sealed object (.rkey, fs.rdb) fetched and opened with the account key;
// for the catalogue (database) the opened file must read whole as well.
int fetchSealed(Retrieval& r, const std::string& remoteFolder, const std::string& name, const std::string& display,
                const std::string& opened, const char* fetchPrefix, const char* openPrefix, int number,
                bool database) {
  const std::string sealed = r.local(name);
  const ArchivedCopy copy = fetchUsable(r, remoteFolder, name, sealed, display, [&] {
    (void)platform::setPermissionBits(sealed, kPrivateFile);  // made private again; best effort
    removeOwnFile(opened);
    logMessage(nullptr, -kLogInfo, "History retrieval, decrypting [%s] to [%s]", sealed.c_str(), opened.c_str());
    int rc = decryptFileWithAccountKey(r.s, sealed, opened);
    if (rc == 0) (void)platform::setPermissionBits(opened, kPrivateFile);  // best effort
    if (rc == 0 && database) rc = databaseCheck(opened);
    if (rc != 0) removeOwnFile(opened);
    return rc;
  });
  if (copy.rc == 0) return 0;
  if (!copy.downloaded) {
    logFailure(fetchPrefix, number, slotObject(remoteFolder, name), copy.rc);
  } else {
    removeOwnFile(sealed);
    removeOwnFile(opened);
    logFailure(openPrefix, number, opened, copy.rc);
  }
  return copy.rc;
}

// A plain object; a database (database) must read whole.
int fetchPlain(Retrieval& r, const std::string& remoteFolder, const std::string& name, const std::string& localName,
               const std::string& display, const char* prefix, int number, bool database) {
  const std::string local = r.local(localName);
  const ArchivedCopy copy =
      fetchUsable(r, remoteFolder, name, local, display, [&] { return database ? databaseCheck(local) : 0; });
  if (copy.rc != 0) logFailure(prefix, number, slotObject(remoteFolder, name), copy.rc);
  return copy.rc;
}

// Every object is fetched before anything local is touched; the first
// failure ends the phase, and the vault databases all count.
int downloadPhase(Retrieval& r) {
  const std::string base = r.base();
  int rc = fetchSealed(r, r.settingsFolder, base + ".rkey", "key file", r.local(base + ".key_impersonate"), "-1b",
                       "-1a", 1, false);
  if (rc != 0) return rc;
  rc = fetchSealed(r, r.metaFolder, "fs.rdb", "fs.rdb", r.local("fs.db_impersonate"), "-2b", "-2a", 2, true);
  if (rc != 0) return rc;
  rc = fetchPlain(r, r.metaFolder, "status.db", "status.db_impersonate", "status.db", "-3", 3, true);
  if (rc != 0) return rc;
  int databases = 0;
  for (const VaultDatabaseName& v : r.databases) {
    const int one = fetchPlain(r, r.metaFolder, v.name, v.name + "_impersonate", v.name, "-4", 4, true);
    if (one != 0 && databases == 0) databases = one;
  }
  if (databases != 0) return databases;
  rc = fetchPlain(r, r.settingsFolder, base + ".sel", base + ".sel_impersonate", "selection file", "-5", 5, false);
  if (rc != 0) return rc;
  rc = fetchPlain(r, r.settingsFolder, base + ".ini", base + ".ini_impersonate", "settings file", "-6", 6, false);
  if (rc != 0) return rc;
  rc = keepOwnSettings(r.s, r.folder, r.local(base + ".ini_impersonate"));
  if (rc != 0) logFailure("-6", 6, r.local(base + ".ini_impersonate"), rc);
  return rc;
}

struct Replacement {
  std::string name;       // in the program folder
  std::string beforeName; // its ".before" copy
  std::string incoming;   // the retrieved file
  DBHandle* handle;       // the open database of that file, or null
  uint32_t mode;          // permission bits of the new file; 0: the retrieved file's
  const char* preservePrefix;
  int preserveNumber;
  const char* replacePrefix;
  int replaceNumber;
};

// The file is kept as its ".before" copy (when it exists) and replaced. An
// open database is closed first, so that what it held in memory is in the
// copy and nothing writes it back over the new file later.
int replaceFile(Retrieval& r, const Replacement& f, std::vector<Replaced>& done) {
  const std::string file = r.local(f.name), before = r.local(f.beforeName), incoming = r.local(f.incoming);
  if (f.handle != nullptr) (void)closeDB(*f.handle);  // a failed write-back is an Error there
  removeOwnFile(before);
  const bool hadFile = platform::statPath(file).exists;
  if (hadFile) {
    logMessage(nullptr, -kLogInfo, "History retrieval, preserving [%s] as [%s]", file.c_str(), before.c_str());
    const uint32_t rc = platform::copyFileAtomic(file, before);
    if (rc != 0) {
      logFailure(f.preservePrefix, f.preserveNumber, file, static_cast<int>(rc));
      return static_cast<int>(rc);
    }
  }
  logMessage(nullptr, -kLogInfo, "History retrieval, copying [%s] to [%s]", incoming.c_str(), file.c_str());
  const uint32_t rc =
      f.mode != 0 ? platform::copyFileAtomic(incoming, file, true, f.mode) : platform::copyFileAtomic(incoming, file);
  if (rc != 0) {
    logFailure(f.replacePrefix, f.replaceNumber, incoming, static_cast<int>(rc));
    return static_cast<int>(rc);
  }
  done.push_back({file, before, hadFile});
  return 0;
}

// Puts back every file replaced so far, newest first.
void rollBack(const std::vector<Replaced>& done) {
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    logMessage(nullptr, -kLogInfo, "History retrieval, rolling back [%s]", it->file.c_str());
    if (!it->hadFile) {
      if (const platform::FileResult removed = platform::removeFileIfPresent(it->file); !removed.ok())
        logMessage(nullptr, kLogError, "History retrieval could not remove %s", removed.describe().c_str());
    } else if (const uint32_t rc = platform::copyFileAtomic(it->before, it->file); rc != 0) {
      logMessage(nullptr, kLogError, "History retrieval could not put back [%s] from [%s] (error %u)", it->file.c_str(),
                 it->before.c_str(), rc);
    }
  }
}

int replacePhase(Retrieval& r, std::vector<Replaced>& done) {
  const std::string base = r.base();
  std::vector<Replacement> files = {
      {base + ".key", base + ".key.before", base + ".key_impersonate", nullptr, kPrivateFile, "-8", 8, "-7", 7},
      {base + ".ini", base + ".ini.before", base + ".ini_impersonate", nullptr, 0, "-10", 10, "-9", 9},
      {base + ".sel", base + ".sel.before", base + ".sel_impersonate", nullptr, 0, "-12", 12, "-11", 11},
      {"fs.db", "fs.db.before", "fs.db_impersonate", &r.s.catalogues.fsDB, 0, "-14", 14, "-13", 13},
  };
  for (const VaultDatabaseName& v : r.databases)
    files.push_back({v.name, v.name + ".before", v.name + "_impersonate",
                     &r.s.catalogues.vaultDB[static_cast<size_t>(v.slot)], 0, "-18", 18, "-17", 17});
  for (const Replacement& f : files)
    if (const int rc = replaceFile(r, f, done); rc != 0) return rc;
  return 0;
}

bool isOwnSessionLog(const std::string& path) { return path == sessionLogPath(); }

void deleteLocalLogs(Retrieval& r) {
  logMessage(nullptr, -kLogInfo, "History retrieval, deleting local logs");
  std::vector<platform::DirEntry> entries;
  if (!platform::listDirectory(r.s.config.logs, entries).ok()) return;
  for (const platform::DirEntry& e : entries) {
    const std::string path = platform::joinPath(r.s.config.logs, e.name);
    const bool html = e.name.size() > 5 && e.name.compare(e.name.size() - 5, 5, ".html") == 0;
    if (e.info.isRegular && html && !isOwnSessionLog(path)) {
      logMessage(nullptr, -kLogInfo, "History retrieval, deleting log %s", path.c_str());
      removeOwnFile(path);
    }
    if (const auto& touch = r.s.run.sinks.runStatus.sessionTouch) touch();
  }
}

// "service.log" in any case, or a leading part of it, stays where it is.
bool serviceLogName(const std::string& name) {
  static constexpr std::string_view kService = "service.log";
  if (name.size() > kService.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(name[i])) != kService[i]) return false;
  return true;
}

// The target's session logs in place of this computer's. The listing comes
// first, so a vault that cannot list its logs costs no local log.
int retrieveLogs(Retrieval& r) {
  VaultListing listing;
  logMessage(nullptr, -kLogInfo, "History retrieval, retrieving logs from server");
  int rc = listAccountFolder(r.s, r.slot, r.logsFolder, listing);
  if (rc != 0) {
    logFailure("-19", 19, r.logsFolder, rc);
    vault_listing_free(listing);
    return rc;
  }
  deleteLocalLogs(r);
  for (const std::string& name : listing.names) {
    if (serviceLogName(name)) continue;
    if (!localNameSafe(name)) {
      logMessage(nullptr, kLogWarning, "History retrieval, skipping log [%s]: not a plain file name", name.c_str());
      continue;
    }
    const std::string target = platform::joinPath(r.s.config.logs, name), remote = slotObject(r.logsFolder, name);
    removeOwnFile(target);
    logMessage(nullptr, -kLogInfo, "History retrieval, downloading log [%s] to [%s]", remote.c_str(), target.c_str());
    rc = vault_download(r.s, 0, r.slot, target, remote, name);
    if (rc != 0) {
      logFailure("-20", 20, remote, rc);
      break;
    }
  }
  vault_listing_free(listing);
  return rc;
}

// Everything after the downloads; a failure anywhere puts every replaced
// file back, so the program folder is never half this computer's and half
// the target's.
int takeOver(Retrieval& r) {
  std::vector<Replaced> done;
  int rc = replacePhase(r, done);
  if (rc == 0) {
    setLocalVaultDatabaseAside(r.s.catalogues, r.folder, r.slot);
    rc = retrieveLogs(r);
  }
  if (rc == 0)
    rc = replaceFile(
        r, {"status.db", "status.before", "status.db_impersonate", &r.s.catalogues.statusDB, 0, "-16", 16, "-15", 15},
        done);
  if (rc != 0) {
    rollBack(done);
    return rc;
  }
  r.s.config.domain = r.domain;
  r.s.config.computer = r.computer;
  return 0;
}

void logSource(Retrieval& r) {
  if (r.slot == 0) {
    logMessage(nullptr, -kLogInfo, "History retrieval, will download from server %s", r.s.config.vault.c_str());
    return;
  }
  std::string host = decipherSecretText(r.s.config, r.s.secrets.rhostfqdn[static_cast<size_t>(r.slot)]);
  logMessage(nullptr, -kLogInfo, "History retrieval, will download from server %s", host.c_str());
  secureWipe(host);
}

int retrieve(Retrieval& r) {
  Settings& s = r.s;
  logMessage(nullptr, -kLogInfo, "History retrieval, having [%s/%s] impersonate [%s/%s]", s.config.domain.c_str(),
             s.config.computer.c_str(), r.domain.c_str(), r.computer.c_str());
  if (!localNameSafe(s.config.account) || !localNameSafe(r.domain) || !localNameSafe(r.computer)) {
    logMessage(nullptr, kLogError, "History retrieval refused [%s/%s]: account, domain and computer must be plain names",
               r.domain.c_str(), r.computer.c_str());
    return platform::kErrorInvalidParameter;
  }
  (void)createDirectoryPath(r.folder);  // a missing folder fails the first download into it
  r.slot = chooseHistoryVault(s);
  if (r.slot == kNoHistoryVault) return 1;
  r.metaFolder = slotFolder(s, r.slot, accountFolder(s.config, "meta", r.domain, r.computer));
  r.settingsFolder = slotFolder(s, r.slot, accountFolder(s.config, "settings", r.domain, r.computer));
  r.logsFolder = slotFolder(s, r.slot, accountFolder(s.config, "logs", r.domain, r.computer));
  r.databases = remoteVaultDatabases(s);
  if (r.slot == 0) r.databases.insert(r.databases.begin(), {0, vaultDBFileName(0, 0)});
  logSource(r);
  const int rc = downloadPhase(r);
  return rc != 0 ? rc : takeOver(r);
}

}  // namespace

int retrieveHistory(Settings& settings, const std::string& domain, const std::string& computer,
                    const std::string& programFolder) {
  RemoteStatusPause pause(settings);
  Retrieval r(settings);
  r.folder = programFolder;
  r.domain = domain;
  r.computer = computer;
  int rc;
  try {
    rc = retrieve(r);
  } catch (...) {
    logCaughtException("retrieveHistory");
    rc = platform::code(platform::Result::Exception);
  }
  const std::string log = sessionLogPath();
  if (rc == 1 && r.slot == kNoHistoryVault) {
    std::printf("%d There is no remote vault specified to retrive history from. For more information see %s\n", 1,
                log.c_str());
    std::fflush(stdout);
    return 1;
  }
  logMessage(nullptr, -kLogInfo, "History retrieval, returning (%d)", rc);
  if (rc == 0)
    std::printf("0 History retrieved.\n");
  else
    std::printf("%d Please contact technical support for assistance as history retrieval failed.  For more "
                "information see %s\n",
                rc, log.c_str());
  std::fflush(stdout);
  return rc;
}

}  // namespace vorn
