/*
 * Rebuilds the backup history of the account's computers below the cache's restore folder.
 * retrieve checks the names, clears the old meta tree and picks a vault; walkVault then fetches
 * each computer's catalogue, vault databases and key chain, and overrideFromLocalVault lays the
 * local vault folder's copies over them. That order lets the local copies win. A RestoreRetrieval
 * carries the slot and the first failure through the steps, so most failures are recorded while
 * the walk goes on with the next item. The stop flags are tested between computers and end the
 * loops without recording a failure.
 */
#include "engine/runs/takeover/restore_history.h"

#include <cstdio>

#include "engine/foundation/config/paths.h"
#include "engine/foundation/log/caught_exception.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/own_files.h"
#include "engine/runs/takeover/account_folders.h"
#include "engine/runs/format/key_file_wrappers.h"
#include "engine/vaults/slots/vault_slots.h"
#include "platform/errors.h"
#include "platform/fs/file_copy.h"
#include "platform/fs/file_restore.h"
#include "platform/fs/files.h"
#include "platform/result_codes.h"

namespace vorn {

namespace {

constexpr uint32_t kPrivateFolder = 0700;
constexpr uint32_t kPrivateFile = 0600;

// Shared by the steps of one retrieval. slot must be set by retrieve before anything is listed or
// downloaded.
struct RestoreRetrieval {
  explicit RestoreRetrieval(Settings& settings) : s(settings) {}
  Settings& s;
  int slot = kNoHistoryVault;
  int result = 0;  // the first failure; a later success never hides it

  // A 0 changes nothing, so callers may pass any return code without testing it first.
  void keep(int rc) {
    if (result == 0) result = rc;
  }
};

void touchSession(const Settings& s) {
  // The sink may be empty, as when nothing was installed; calling an empty std::function would
  // throw.
  if (const auto& touch = s.run.sinks.runStatus.sessionTouch) touch();
}

uint32_t makePrivateFolder(const std::string& folder) {
  const uint32_t rc = createDirectoryPath(folder, kPrivateFolder, kPrivateFolder);
  // 183 is the Windows code for "already exists", which is fine here because the folders are
  // reused between retrievals.
  return rc == 183 ? 0 : rc;
}

std::string restoreRoot(const Settings& s) { return platform::joinPath(s.config.cache, "restore"); }

// Catalogues and key chains are logged to the session log and the status
// messages; vault databases to the session log only.
int download(RestoreRetrieval& r, int level, const char* objectKind, const std::string& remote,
             const std::string& local, const std::string& display) {
  // The old copy goes first, so that a failed download cannot leave an earlier file that passes
  // for the new one.
  removeOwnFile(local);
  logMessage(nullptr, level, "%s retrieval, downloading [%s] to [%s]", objectKind, remote.c_str(), local.c_str());
  return vault_download(r.s, 0, r.slot, local, remote, display);
}

int decrypt(RestoreRetrieval& r, const std::string& sealed, const std::string& opened) {
  // As with downloads, an earlier plain file must not outlast a failed decryption.
  removeOwnFile(opened);
  logMessage(nullptr, kLogInfo, "Restore retrieval, decrypting [%s] to [%s]", sealed.c_str(), opened.c_str());
  const int rc = decryptFileWithAccountKey(r.s, sealed, opened);
  // The opened file holds a plain catalogue or key chain, so it is limited to its owner.
  if (rc == 0) (void)platform::setPermissionBits(opened, kPrivateFile);  // best effort
  return rc;
}

// Downloads the sealed fs.rdb and opens it as fs.db beside it. Either failure is recorded in r,
// and the caller carries on with the computer's other files.
void retrieveCatalogue(RestoreRetrieval& r, const std::string& metaFolder, const std::string& local) {
  const std::string remote = slotObject(metaFolder, "fs.rdb"), sealed = platform::joinPath(local, "fs.rdb"),
                    opened = platform::joinPath(local, "fs.db");
  int rc = download(r, kLogInfo, "Restore", remote, sealed, "fs.rdb");
  if (rc != 0) {
    logMessage(nullptr, kLogError, "Restore retrieval (2b) failed in replacing %s, with internal error (%d)",
               remote.c_str(), rc);
    r.keep(rc);
    return;
  }
  rc = decrypt(r, sealed, opened);
  if (rc != 0) {
    logMessage(nullptr, kLogError, "Restore retrieval (2a) failed in replacing %s, with internal error (%d)",
               opened.c_str(), rc);
    // Whatever a failed decryption wrote is removed, so that no partial catalogue is left under
    // the final name.
    removeOwnFile(opened);
    r.keep(rc);
  }
}

// These databases are stored under their own names without a decryption step. One that fails is
// recorded and the next is still tried, so a computer can end up with some of them.
void retrieveVaultDatabases(RestoreRetrieval& r, const std::string& metaFolder, const std::string& local) {
  for (const VaultDatabaseName& v : remoteVaultDatabases(r.s)) {
    const std::string remote = slotObject(metaFolder, v.name);
    const int rc = download(r, -kLogInfo, "History", remote, platform::joinPath(local, v.name),
                            v.name);
    if (rc != 0) {
      logMessage(nullptr, -kLogError, "-4 History retrieval (4) failed in replacing %s, with internal error (%d)",
                 remote.c_str(), rc);
      r.keep(rc);
    }
  }
}

// The key chain lies under "settings", not "meta", so it needs a local folder of its own. With the
// base name "base" it arrives as base.rkey and is opened as base.key.
void retrieveKeyChain(RestoreRetrieval& r, const std::string& domain, const std::string& computer) {
  const std::string local = restoreAreaFolder(r.s.config, "settings", domain, computer);
  if (const uint32_t made = makePrivateFolder(local); made != 0) {
    r.keep(static_cast<int>(made));
    return;
  }
  const std::string name = r.s.config.baseName + ".rkey";
  const std::string remote = slotObject(slotFolder(r.s, r.slot, accountFolder(r.s.config, "settings", domain, computer)), name);
  const std::string sealed = platform::joinPath(local, name),
                    opened = platform::joinPath(local, r.s.config.baseName + ".key");
  int rc = download(r, kLogInfo, "Restore", remote, sealed, "*.rkey");
  if (rc != 0) {
    logMessage(nullptr, kLogError, "Restore retrieval (4b) failed in replacing %s, with internal error (%d)",
               remote.c_str(), rc);
    r.keep(rc);
    return;
  }
  (void)platform::setPermissionBits(sealed, kPrivateFile);  // made private again; best effort
  rc = decrypt(r, sealed, opened);
  if (rc != 0) {
    logMessage(nullptr, kLogError, "Restore retrieval (4a) failed in replacing %s, with internal error (%d)",
               opened.c_str(), rc);
    // A partly written key file must not stay where a complete one is expected.
    removeOwnFile(opened);
    r.keep(rc);
  }
}

// Does the computer's meta folder hold its catalogue? A computer of the
// account that has not backed up yet has the folder and nothing in it; that
// is no failure. A listing that fails is one.
bool holdsCatalogue(RestoreRetrieval& r, const std::string& metaFolder) {
  VaultListing listing;
  const int rc = listAccountFolder(r.s, r.slot, metaFolder, listing);
  bool found = false;
  // Compares the whole name, so an object in a subfolder, such as "old/fs.rdb", does not count as
  // the catalogue.
  for (const std::string& name : listing.names) found = found || name == "fs.rdb";
  vault_listing_free(listing);
  r.keep(rc);
  // A failed listing answers true: the failure is already recorded, and the downloads are still
  // tried because the catalogue may be there.
  return rc != 0 || found;
}

// The three retrievals do not depend on each other's success; a computer whose catalogue fails
// still gets its vault databases and key chain.
void retrieveComputer(RestoreRetrieval& r, const std::string& domain, const std::string& computer) {
  logMessage(nullptr, kLogInfo, "Restore retrieval, found domain/computer [%s/%s]", domain.c_str(), computer.c_str());
  const std::string local = restoreAreaFolder(r.s.config, "meta", domain, computer);
  if (const uint32_t made = makePrivateFolder(local); made != 0) {
    r.keep(static_cast<int>(made));
    return;
  }
  const std::string metaFolder = slotFolder(r.s, r.slot, accountFolder(r.s.config, "meta", domain, computer));
  // Leaving here records no failure, so a computer that has never backed up does not spoil the
  // result for the others.
  if (!holdsCatalogue(r, metaFolder)) {
    logMessage(nullptr, kLogInfo, "Restore retrieval, [%s/%s] has no backup history yet", domain.c_str(),
               computer.c_str());
    return;
  }
  retrieveCatalogue(r, metaFolder, local);
  retrieveVaultDatabases(r, metaFolder, local);
  retrieveKeyChain(r, domain, computer);
}

// Visits domains and computers in byte order. A domain whose listing fails is recorded and
// skipped, and the remaining domains are still retrieved.
void walkVault(RestoreRetrieval& r) {
  logMessage(nullptr, kLogInfo, "Restore retrieval, retrieving domains from server");
  VaultListing domains, computers;
  const std::string root = slotFolder(r.s, r.slot, accountFolder(r.s.config, "meta"));
  int rc = listAccountFolder(r.s, r.slot, root, domains);
  r.keep(rc);
  // A failed root listing gives an empty loop; its code was already recorded above.
  for (const std::string& domain : rc == 0 ? listedFolderNames(domains, "domain") : std::vector<std::string>{}) {
    if (historyStopped(r.s.run)) break;
    logMessage(nullptr, kLogInfo, "Restore retrieval, found domain (workgroup) [%s]", domain.c_str());
    rc = listAccountFolder(r.s, r.slot, slotObject(root, domain), computers);
    r.keep(rc);
    if (rc != 0) continue;
    for (const std::string& computer : listedFolderNames(computers, "computer")) {
      if (historyStopped(r.s.run)) break;
      retrieveComputer(r, domain, computer);
      // Touched after each computer, since a retrieval over many computers can take long and the
      // session row has to stay fresh.
      touchSession(r.s);
    }
    vault_listing_free(computers);
  }
  vault_listing_free(domains);
}

// The plain folders (no links) directly in a local folder.
std::vector<std::string> localFolders(const std::string& folder) {
  std::vector<std::string> out;
  std::vector<platform::DirEntry> entries;
  // An unreadable folder counts as empty, so the vault's copies stay in place and no failure is
  // recorded.
  if (!platform::listDirectory(folder, entries).ok()) return out;
  for (const platform::DirEntry& e : entries)
    if (e.info.isDir && localNameSafe(e.name)) out.push_back(e.name);
  return out;
}

// The local vault folder's copies of one computer's databases, over what
// the vault gave.
void overrideComputer(RestoreRetrieval& r, const std::string& source, const std::string& domain,
                      const std::string& computer) {
  // The target is the same folder walkVault filled, or a new one for a computer that only the
  // local vault knows.
  const std::string target = restoreAreaFolder(r.s.config, "meta", domain, computer);
  if (const uint32_t made = makePrivateFolder(target); made != 0) {
    r.keep(static_cast<int>(made));
    return;
  }
  std::vector<platform::DirEntry> entries;
  if (!platform::listDirectory(source, entries).ok()) return;
  for (const platform::DirEntry& e : entries) {
    if (historyStopped(r.s.run)) return;
    // The length test keeps the subtraction from wrapping and leaves out a file named just ".db".
    // "fs.rdb" does not match, since its last three characters are "rdb"; it is handled after the
    // loop.
    const bool database = e.name.size() > 3 && e.name.compare(e.name.size() - 3, 3, ".db") == 0;
    if (!e.info.isRegular || !database || !localNameSafe(e.name)) continue;
    const std::string from = platform::joinPath(source, e.name), to = platform::joinPath(target, e.name);
    logMessage(nullptr, kLogDebug, "Using localvault version of %s instead of server version", e.name.c_str());
    removeOwnFile(to);
    if (const uint32_t rc = platform::copyFileAtomic(from, to, true, kPrivateFile); rc != 0)
      logMessage(nullptr, kLogError, "could not copy [%s] to [%s] (error %u)", from.c_str(), to.c_str(), rc);
    touchSession(r.s);
  }
  // Opened after the loop, so the decrypted catalogue also replaces a plain fs.db the loop may
  // have copied.
  const std::string sealed = platform::joinPath(source, "fs.rdb"), opened = platform::joinPath(target, "fs.db");
  // Without a sealed catalogue in the local folder, the fs.db already in the target stays.
  if (!platform::statPath(sealed).isRegular) return;
  logMessage(nullptr, kLogDebug, "Using localvault version of fs.db instead of server version");
  const int rc = decrypt(r, sealed, opened);
  if (rc != 0) {
    logMessage(nullptr, kLogError, "Local restore retrieval (28a) failed in replacing [%s] with [%s], with internal error (%d)",
               sealed.c_str(), opened.c_str(), rc);
    r.keep(rc);
  }
}

// Does nothing unless the local vault is switched on and has a path. Domains and computers come
// from the local folders, not from the vault's listing.
void overrideFromLocalVault(RestoreRetrieval& r) {
  if (r.s.config.dolocal == 0) return;
  const std::string root = vault_slot_path(r.s.config, 0, accountFolder(r.s.config, "meta"));
  if (root.empty()) return;
  for (const std::string& domain : localFolders(root)) {
    if (historyStopped(r.s.run)) return;
    for (const std::string& computer : localFolders(platform::joinPath(root, domain))) {
      if (historyStopped(r.s.run)) return;
      overrideComputer(r, platform::joinPath(root, domain + "/" + computer), domain, computer);
      touchSession(r.s);
    }
  }
}

// Returns early when the names or the folders cannot be used; after that, failures gather in
// r.result. Only the account's meta tree is cleared beforehand, while key chains under settings
// are replaced one by one.
int retrieve(RestoreRetrieval& r) {
  Settings& s = r.s;
  // These names become parts of local paths, one of which is deleted as a tree below. An account
  // of ".." would move that deletion out of the restore folder.
  if (s.config.cache.empty() || !localNameSafe(s.config.account) || !localNameSafe(s.config.domain) ||
      !localNameSafe(s.config.computer)) {
    logMessage(nullptr, kLogError, "Restore retrieval refused: it needs a cache folder, and account, domain and computer must be plain names");
    return platform::kErrorInvalidParameter;
  }
  if (const uint32_t made = makePrivateFolder(restoreRoot(s)); made != 0) return static_cast<int>(made);
  // What stays of an earlier retrieval is overwritten file by file below.
  (void)deleteDirectoryTree(platform::joinPath(restoreRoot(s), s.config.account + "/meta"));
  // Made up front, so this computer has its folder even when the vault lists nothing for it.
  if (const uint32_t made = makePrivateFolder(restoreAreaFolder(s.config, "meta", s.config.domain, s.config.computer));
      made != 0)
    return static_cast<int>(made);
  r.slot = chooseHistoryVault(s);
  // Leaves r.slot at kNoHistoryVault, by which the caller tells this 1 from a download or listing
  // that failed with 1.
  if (r.slot == kNoHistoryVault) return 1;
  logMessage(nullptr, -kLogDebug, "Restore retrieval, will download from server[%d] [%s]", r.slot,
             historyVaultName(s.config, r.slot));
  if (const auto& stage = s.run.sinks.runStatus.sessionStage) stage(s, "Retrieving backup history. Please wait...", 0);
  walkVault(r);
  // Must follow the walk: run earlier, the local copies would be overwritten by the downloads.
  overrideFromLocalVault(r);
  return r.result;
}

}  // namespace

// For account "acme", kind "meta", domain "dom" and computer "pc1" this is
// restore/acme/meta/dom/pc1 below the cache. Unlike accountFolder it keeps the case of the names
// as given.
std::string restoreAreaFolder(const SettingsConfig& config, const std::string& kind, const std::string& domain,
                              const std::string& computer) {
  return platform::joinPath(config.cache,
                            "restore/" + config.account + "/" + kind + "/" + domain + "/" + computer);
}

// Turns an exception into a return code, so the caller gets a number in every case. r lives
// outside the try block because its slot is still needed afterwards.
int retrieveRestoreHistory(Settings& settings) {
  RestoreRetrieval r(settings);
  int rc;
  try {
    rc = retrieve(r);
  } catch (...) {
    logCaughtException("the retrieval of a computer's history");
    rc = platform::code(platform::Result::Exception);
  }
  // Both parts are needed: a 1 with a chosen slot is an ordinary failure and must not print the
  // "no remote vault" line.
  if (rc == 1 && r.slot == kNoHistoryVault) {
    std::printf("%d There is no remote vault specified to retrive registered computers from. For more information "
                "see %s\n",
                1, sessionLogPath().c_str());
    std::fflush(stdout);
  }
  return rc;
}

}  // namespace vorn
