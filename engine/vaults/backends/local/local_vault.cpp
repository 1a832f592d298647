/*
 * Serves a plain folder as a vault: objects are copied, read, deleted and listed by full path, and
 * the disk's speed is measured with a test file. Each operation that takes a vault path first
 * passes it through local_vault_contains, and a path outside the folder is refused before the disk
 * is touched. When something is missing, local_vault_reachable decides whether the object is
 * absent or the vault itself is gone, so that a lost disk does not look like an empty vault. The
 * small functions at the end fit these operations to the back-end table kLocalFolderVault and
 * narrow some of their error codes.
 */
#include "engine/vaults/backends/local/local_vault.h"

#include <chrono>
#include <new>
#include <random>
#include <vector>

#include "engine/foundation/config/stop_request.h"
#include "engine/foundation/log/caught_exception.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/own_files.h"
#include "engine/foundation/text/text.h"
#include "engine/vaults/core/vault_backend.h"
#include "platform/errors.h"
#include "platform/fs/file_copy.h"
#include "platform/fs/file_sync.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

using platform::kErrorFileNotFound;
using platform::kErrorPathNotFound;

constexpr uint64_t kMiB = 1ULL << 20;

// Vault objects are the owner's alone, like the vault folders.
constexpr uint32_t kVaultObjectMode = 0600;

// The vault setting without trailing slashes, so that prefix checks see one form: "/backup//"
// becomes "/backup". A lone "/" stays, and an empty setting stays empty.
std::string vaultRoot(const SettingsConfig& config) {
  std::string root = config.vault;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// Sets the platform's last error as well as returning the code, so a caller that looks at either
// one sees the refusal.
uint32_t refuseOutsidePath(const char* operation, const std::string& path) {
  logMessage(path.c_str(), kLogError, "LOCAL: %s refused a path outside the vault folder [%s]", operation,
             path.c_str());
  platform::setLastError(VAULT_RC_BAD_PATH);
  return VAULT_RC_BAD_PATH;
}

std::string lastSegment(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Adds the folder's entries one by one and leaves those already added in the listing when it stops
// early; local_query takes them back out. A stop request returns the incomplete code rather than
// 0, so a partial list is not taken for the whole folder.
int appendFolderEntries(Settings& settings, VaultListing& listing, const std::string& path) {
  std::vector<platform::DirEntry> entries;
  const platform::FileResult listed = platform::listDirectory(path, entries);
  // Vanished: nothing stored there.
  if (listed.code == kErrorFileNotFound && local_vault_reachable(settings.config)) return 0;
  if (!listed.ok()) return static_cast<int>(listed.code);
  for (const auto& entry : entries) {
    if (stopRequested(settings)) return VAULT_RC_QUERY_INCOMPLETE;
    int rc = vault_listing_add(listing, entry.name, entry.info.isDir ? 0 : entry.info.size);
    if (rc == kConvInvalid) {
      logMessage(path.c_str(), kLogError, "LOCAL: a name in [%s] is not valid UTF-8", path.c_str());
      return rc;
    }
    if (rc != 0) {
      logMessage(path.c_str(), kLogError, "LOCAL query memory allocation failure 1 for [%s]", path.c_str());
      return platform::code(platform::Result::Failed);
    }
  }
  return 0;
}

// What a query of the path lists: a folder's entries (listFolder), or the
// file the path names (addFile with its name and size).
template <typename ListFolder, typename AddFile>
int queryPath(Settings& settings, const std::string& path, ListFolder listFolder, AddFile addFile) {
  if (stopRequested(settings)) return VAULT_RC_QUERY_INCOMPLETE;
  platform::FileInfo info = platform::statPath(path);
  if (!info.exists) {
    // Read before local_vault_reachable runs, because its own file check may change the last
    // error.
    uint32_t err = platform::getLastError();
    if (err == kErrorFileNotFound && local_vault_reachable(settings.config)) return 0;  // nothing stored there yet
    // Reached with "file not found" only when the vault folder is gone, hence "path not found". An
    // error of 0 is turned into the same code, as returning 0 would report an empty but successful
    // query.
    return static_cast<int>(err == kErrorFileNotFound || err == 0 ? kErrorPathNotFound : err);
  }
  if (info.isDir) return listFolder();
  if (info.isRegular) return addFile(lastSegment(path), info.size);
  logMessage(path.c_str(), kLogError, "LOCAL: [%s] is neither a folder nor a file", path.c_str());
  return static_cast<int>(platform::kErrorNotSupported);
}

int appendPathEntries(Settings& settings, VaultListing& listing, const std::string& path) {
  return queryPath(
      settings, path, [&] { return appendFolderEntries(settings, listing, path); },
      [&](const std::string& name, uint64_t size) {
        const int rc = vault_listing_add(listing, name, size);
        // Invalid UTF-8 keeps its own code so that callers can tell it apart; other failures of
        // the listing become -1.
        return rc == 0 || rc == kConvInvalid ? rc : -1;
      });
}

// The name filter for listFolderSizes. Only whether the name parses as a block digest matters; the
// digest itself is dropped.
bool namesBlock(std::string_view name) {
  Digest digest;
  return blockDigestOfName(name, digest);
}

// Reads the folder in one call and checks for a stop request once afterwards, before anything is
// added to held. Entries counted in folder.others reach held.listed as a number only, without name
// or size.
int addFolderBlocks(Settings& settings, HeldBlocks& held, const std::string& path) {
  platform::FolderSizes folder;
  const platform::FileResult listed = platform::listFolderSizes(path, namesBlock, folder);
  // Vanished: nothing stored there.
  if (listed.code == kErrorFileNotFound && local_vault_reachable(settings.config)) return 0;
  if (!listed.ok()) return static_cast<int>(listed.code);
  if (stopRequested(settings)) return VAULT_RC_QUERY_INCOMPLETE;
  held.blocks.reserve(folder.count());
  for (size_t i = 0; i < folder.count(); ++i) addListedEntry(held, folder.name(i), folder.sizes[i]);
  held.listed += folder.others;
  return 0;
}

// Pseudo-random test data, so that no layer below can shortcut the copies.
std::string makeTestData(uint64_t bytes) {
  // The inner bound covers sizes that are not a multiple of four: for 10 bytes the draws start at
  // 0, 4 and 8, and the last one fills only two bytes.
  std::string data(bytes, '\0');
  std::mt19937 gen(static_cast<uint32_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  for (size_t i = 0; i < data.size(); i += 4) {
    const uint32_t word = gen();  // four bytes from each draw
    for (size_t k = 0; k < 4 && i + k < data.size(); ++k) data[i + k] = static_cast<char>((word >> (8 * k)) & 0xFF);
  }
  return data;
}

// Copies the test file one way (step 1 into the vault, step 2 back) and
// times it; a failure is logged with the Windows error.
uint32_t timedCopy(const std::string& from, const std::string& to, bool durable, int step, double& seconds) {
  // The steady clock keeps a change of the system time out of the measurement. The seconds are set
  // even when the copy fails, so callers must look at the returned error first.
  const auto start = std::chrono::steady_clock::now();
  uint32_t err = platform::copyFileAtomic(from, to, durable);
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (err != 0) {
    logMessage(nullptr, kLogDebug, "local_bandwidth(%d): Windows error %u", step, err);
    logMessage(nullptr, kLogError, "LOCAL: could not %s a test file to determine local disk I/O speeds (%d)",
               step == 1 ? "write" : "read", static_cast<int>(err));
  }
  return err;
}

// Removes the three test files on every way out of measureLocal, early returns and exceptions
// included. The struct is therefore created before the first file is written.
struct BandwidthFiles {
  std::string cacheOut, cacheBack, inVault;
  ~BandwidthFiles() {
    removeOwnFile(cacheOut);
    removeOwnFile(cacheBack);
    removeOwnFile(inVault);
  }
};

// Writes a test file to the cache, copies it into the vault and back, and turns the two times into
// rates. A size of 3 MiB gives 3 x 1048576 = 3145728 bytes. Size 0 switches the test off: both
// rates become 1.0 and nothing is written.
int64_t measureLocal(Settings& settings, double& up, double& down) {
  const uint64_t bytes = uint64_t{settings.run.throughput_test_mib.load()} * kMiB;
  if (bytes == 0) {
    up = down = 1.0;
    return 0;
  }
  BandwidthFiles files{platform::joinPath(settings.config.cache, "testbandwidthA.dat"),
                       platform::joinPath(settings.config.cache, "testbandwidthB.dat"),
                       local_object_path(settings.config, "testbandwidth.dat")};
  {
    // The block ends the life of the test data, so its memory is released before the timed copies
    // start.
    std::string data;
    try {
      data = makeTestData(bytes);
    } catch (const std::bad_alloc&) {
      // Caught here so that a test size too large for memory returns the plain failure code, not
      // the exception code of local_bandwidth.
      return platform::code(platform::Result::Failed);
    }
    removeOwnFile(files.cacheOut);
    // The copy into the vault keeps these permission bits: the owner's alone.
    const platform::FileResult written = platform::writeFileAtomic(files.cacheOut, data, kVaultObjectMode);
    if (!written.ok()) {
      logMessage(files.cacheOut.c_str(), kLogError, "Error writing test file %s", written.describe().c_str());
      return written.code == platform::kErrorDiskFull ? kLocalBandwidthDiskFull
                                                      : platform::code(platform::Result::Failed);
    }
  }

  double seconds = 0;
  removeOwnFile(files.inVault);
  // The copy into the vault is durable, as in local_put, so the measured rate includes the cost of
  // a real store. The copy back is not, as in local_get.
  if (timedCopy(files.cacheOut, files.inVault, true, 1, seconds) != 0) return kLocalBandwidthUpFailed;
  up = vault_rate_mbps(settings.config, bytes, seconds);

  // Dropped before the copy back, so that the cache folder need not hold two test files at once.
  removeOwnFile(files.cacheOut);
  removeOwnFile(files.cacheBack);
  if (timedCopy(files.inVault, files.cacheBack, false, 2, seconds) != 0) return kLocalBandwidthDownFailed;
  down = vault_rate_mbps(settings.config, bytes, seconds);
  // A read rate of zero or less is unusable, so the write rate stands in for it.
  if (down <= 0) down = up;
  return 0;
}

}  // namespace

// An empty name gives the vault folder itself. A missing vault setting or an unsafe name gives an
// empty path, which local_vault_contains then refuses.
std::string local_object_path(const SettingsConfig& config, const std::string& name) {
  if (config.vault.empty()) return {};
  if (name.empty()) return config.vault;
  if (!platform::isSafeRelativePath(name)) return {};
  return platform::joinPath(config.vault, name);
}

// True for the vault folder itself and for paths below it whose remainder is a safe relative path.
// The prefix ends in a slash so that a neighbour with a longer name does not match: with the vault
// "/backup", "/backup2/a" is refused, while "/backup//a" leaves "/a", then "a", and is judged by
// that.
bool local_vault_contains(const SettingsConfig& config, const std::string& path) {
  const std::string root = vaultRoot(config);
  if (root.empty()) return false;
  if (path == root) return true;
  const std::string prefix = root == "/" ? root : root + "/";
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  std::string_view rest(path);
  rest.remove_prefix(prefix.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);  // "vault/" + "/name"
  return rest.empty() || platform::isSafeRelativePath(rest);
}

bool local_vault_reachable(const SettingsConfig& config) {
  // The operator's vault folder may be a link to another disk; what it
  // names is what counts.
  const std::string root = vaultRoot(config);
  return !root.empty() && platform::statFollowingLinks(root).isDir;
}

uint32_t local_put(SettingsConfig& config, const std::string& localPath, const std::string& vaultPath) {
  if (!local_vault_contains(config, vaultPath)) return refuseOutsidePath("store", vaultPath);
  return platform::copyFileAtomic(localPath, vaultPath, true, kVaultObjectMode);
}

// With deferFlush the write is completed later through flushDeferredWrites, which
// kLocalDeferredPuts offers next to this function. Without it the object is written atomically
// before the call returns.
uint32_t local_put_bytes(SettingsConfig& config, const std::string& vaultPath, std::string_view bytes,
                         bool deferFlush) {
  if (!local_vault_contains(config, vaultPath)) return refuseOutsidePath("store", vaultPath);
  return deferFlush ? platform::writeFileDeferred(vaultPath, bytes, kVaultObjectMode)
                    : platform::writeFileAtomic(vaultPath, bytes, kVaultObjectMode).code;
}

uint32_t local_get(SettingsConfig& config, const std::string& vaultPath, const std::string& localPath) {
  if (!local_vault_contains(config, vaultPath)) return refuseOutsidePath("fetch", vaultPath);
  if (!platform::statPath(vaultPath).exists)
    return local_vault_reachable(config) ? kErrorFileNotFound : kErrorPathNotFound;
  // The local copy needs no flush: whoever keeps it (a restore) renames it
  // into place itself after checking it.
  return platform::copyFileAtomic(vaultPath, localPath, false);
}

// A refused path clears bytes, so the caller cannot go on with old content. Both "not found" codes
// of the read are judged anew by whether the vault folder is there, giving the same two answers as
// local_get.
uint32_t local_read(SettingsConfig& config, const std::string& vaultPath, std::string& bytes, uint64_t maxBytes) {
  if (!local_vault_contains(config, vaultPath)) {
    bytes.clear();
    return refuseOutsidePath("fetch", vaultPath);
  }
  const platform::FileResult read = platform::readWholeFile(vaultPath, bytes, maxBytes);
  if (read.code == kErrorFileNotFound || read.code == kErrorPathNotFound)
    return local_vault_reachable(config) ? kErrorFileNotFound : kErrorPathNotFound;
  return read.code;
}

uint32_t local_delete(SettingsConfig& config, const std::string& vaultPath) {
  if (!local_vault_contains(config, vaultPath)) return refuseOutsidePath("delete", vaultPath);
  return platform::removeFile(vaultPath).code;
}

// Appends to the listing, or leaves its count as it was: with 40 entries before and a failure
// after 7 more, it is cut back to 40. Exceptions end here as an error code.
int local_query(Settings& settings, VaultListing& listing, const std::string& path) {
  const uint64_t before = listing.count();
  int rc;
  try {
    rc = local_vault_contains(settings.config, path) ? appendPathEntries(settings, listing, path)
                                              : static_cast<int>(refuseOutsidePath("list", path));
  } catch (...) {
    logCaughtException("local_query");
    rc = platform::code(platform::Result::Exception);
  }
  if (rc != 0) vault_listing_truncate(listing, before);
  return rc;
}

// Replaces held, where local_query appends to its listing. The blocks are sorted only after a
// complete listing, and any failure leaves held empty, so a partial set is never handed out.
int local_list_blocks(Settings& settings, const std::string& path, HeldBlocks& held) {
  held = HeldBlocks{};
  int rc;
  try {
    rc = !local_vault_contains(settings.config, path)
             ? static_cast<int>(refuseOutsidePath("list", path))
             : queryPath(
                   settings, path, [&] { return addFolderBlocks(settings, held, path); },
                   [&](const std::string& name, uint64_t size) {
                     addListedEntry(held, name, size);
                     return 0;
                   });
    if (rc == 0) sortHeldBlocks(held);
  } catch (...) {
    logCaughtException("local_list_blocks");
    rc = platform::code(platform::Result::Exception);
  }
  if (rc != 0) held = HeldBlocks{};
  return rc;
}

// Both rates start at 0. If only the copy back fails, up keeps its measured rate and down stays 0,
// so the return value must be checked before the rates are used.
int64_t local_bandwidth(Settings& settings, double& up, double& down) {
  up = 0;
  down = 0;
  try {
    return measureLocal(settings, up, down);
  } catch (...) {
    logCaughtException("local_bandwidth");
    return platform::code(platform::Result::Exception);
  }
}

namespace {

// The local folder as a vault back-end: full paths, checked by the
// functions above.
int initialiseLocal(Settings& settings, int) {
  return local_vault_reachable(settings.config) ? 0 : static_cast<int>(kErrorPathNotFound);
}

int putLocal(Settings& settings, int, int, const std::string& localPath, const std::string& vaultPath,
             const std::string&) {
  // The platform's error code ends here: callers of the back-end table see only success or
  // VAULT_RC_FAILED.
  return local_put(settings.config, localPath, vaultPath) == 0 ? 0 : VAULT_RC_FAILED;
}

// A missing object is "not found" only while the vault folder is there.
int getLocal(Settings& settings, int, int, const std::string& localPath, const std::string& vaultPath,
             const std::string&) {
  const uint32_t rc = local_get(settings.config, vaultPath, localPath);
  if (rc == 0) return 0;
  return rc == kErrorFileNotFound ? VAULT_RC_NOT_FOUND : VAULT_RC_FAILED;
}

int removeLocal(Settings& settings, int, const std::string& vaultPath) {
  // Unlike put and get, this hands the platform's own code on.
  return static_cast<int>(local_delete(settings.config, vaultPath));
}

int listLocal(Settings& settings, int, int, VaultListing& listing, const std::string& path) {
  return local_query(settings, listing, path);
}

int throughputLocal(Settings& settings, int, double& up, double& down) {
  return static_cast<int>(local_bandwidth(settings, up, down));
}

VaultPortalMethod portalMethodLocal(const Settings&, int) { return {.bit = 1, .pathSeparator = '/'}; }

const VaultDeferredPuts kLocalDeferredPuts{local_put_bytes, platform::flushDeferredWrites, platform::flushOwed};

}  // namespace

// The leading entries are positional and must follow the field order of VaultBackend; a swap of
// two functions with the same signature would still compile. The optional abilities are named
// instead.
const VaultBackend kLocalFolderVault{"LOCAL", "VDB_LOCAL", false, initialiseLocal, putLocal, getLocal, removeLocal,
                                     listLocal, throughputLocal,
                                     {.portalMethod = portalMethodLocal,
                                      .listBlocks = local_list_blocks,
                                      .readObject = local_read,
                                      .stampedFolders = true,
                                      .deferredPuts = &kLocalDeferredPuts}};

}  // namespace vorn
