/*
 * Carries each vault operation from a slot number to the local, S3 or winsvc driver and turns
 * refusals and exceptions into VAULT_RC codes. The public functions wrap a dispatch helper or
 * onSlot in a catch-all, and those choose the driver through routeOf. Remote paths are checked
 * before a driver sees them, and a failed query leaves the caller's listing at its former length.
 * vault_test_slots works on the same settings: it tries the slots marked in use and clears the
 * mark of those that fail, so later vault_slot_in_use calls answer false for them.
 */
#include "engine/vaults/vault_slots.h"

#include <cstdio>

#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/vault_slot_rule.h"
#include "engine/vaults/local_vault.h"
#include "engine/vaults/s3_driver.h"
#include "engine/vaults/winsvc_driver.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace vorn {


namespace {

// Where an operation on a slot goes.
enum class Route { kLocal, kS3, kWinsvc, kUnsupported, kBadSlot };

// The range test comes first because rmethod is indexed by the slot. Slot 0 accepts VDB_LOCAL
// alone, and VDB_LOCAL on a higher slot is unsupported. vault_slot_supported asks
// slotMethodStoresData instead, so a method added here must be accepted there too, or
// vault_test_slots drops its slot.
Route routeOf(const Settings& settings, int slot) {
  if (slot < 0 || slot >= kVaultSlots) return Route::kBadSlot;
  const uint16_t method = settings.rmethod[slot];
  if (slot == 0) return method == VDB_LOCAL ? Route::kLocal : Route::kUnsupported;
  if (method == VDB_S3) return Route::kS3;
  if (method == VDB_WINSVC) return Route::kWinsvc;
  return Route::kUnsupported;
}

// Runs the slot's driver call for the slot-wide operations (set-up,
// throughput), which need no path.
template <class Local, class S3, class Winsvc>
int onSlot(const Settings& settings, int slot, Local local, S3 s3, Winsvc winsvc) {
  // The callables run only after routeOf has accepted the slot, so their bodies may index per-slot
  // arrays with it.
  try {
    switch (routeOf(settings, slot)) {
      case Route::kLocal:
        return local();
      case Route::kS3:
        return s3();
      case Route::kWinsvc:
        return winsvc();
      case Route::kUnsupported:
        return VAULT_RC_UNSUPPORTED;
      case Route::kBadSlot:
        break;
    }
    return VAULT_RC_BAD_PATH;
  } catch (...) {
    return VAULT_RC_EXCEPTION;
  }
}

// The pointer belongs to settings.rname, so it must not be kept across a change of that string. An
// out-of-range slot gives "?" and the log lines can still be written.
const char* slotName(const Settings& settings, int slot) {
  return slot >= 0 && slot < kVaultSlots ? settings.rname[slot].c_str() : "?";
}

// Remote object paths come from listings and catalogues: they must stay
// inside the vault.
bool remotePathSafe(const std::string& path) { return platform::isSafeRelativePath(path); }

int refuseRemotePath(const Settings& settings, int slot, const std::string& path) {
  logMessage(path.c_str(), kLogError, "%s: refused a vault path that leaves the vault [%s]", slotName(settings, slot),
             path.c_str());
  return VAULT_RC_BAD_PATH;
}

// The three download result families. A local object that is missing while
// the vault folder is there is "not found"; winsvc transport trouble and S3
// retries that ran out are "retry".
int localDownloadResult(uint32_t rc) {
  // The three mappers give vault_download callers one set of codes whatever the driver. Uploads,
  // deletes and queries have no such step and hand remote driver codes through as they are.
  if (rc == 0) return 0;
  return rc == platform::kErrorFileNotFound ? VAULT_RC_NOT_FOUND : VAULT_RC_FAILED;
}

int s3DownloadResult(int rc) {
  if (rc == 0) return 0;
  // Retries that ran out inside the driver still come back as VAULT_RC_RETRY, so the caller can
  // tell them from a final failure.
  if (rc == VAULT_RC_RETRY || rc == VAULT_RC_RETRIES_EXHAUSTED) return VAULT_RC_RETRY;
  return rc == VAULT_RC_NOT_FOUND ? VAULT_RC_NOT_FOUND : VAULT_RC_FAILED;
}

int winsvcDownloadResult(int rc) {
  if (rc == 0) return 0;
  if (rc == WINSVC_RC_TRANSPORT || rc == WINSVC_RC_577) return VAULT_RC_RETRY;
  return rc == WINSVC_RC_NOT_FOUND ? VAULT_RC_NOT_FOUND : VAULT_RC_FAILED;
}

void logDownload(const Settings& settings, int slot, const char* kind, const char* method, int rc,
                 const std::string& displayName, const std::string& remotePath, const std::string& localPath) {
  logMessage(nullptr, kLogDebug,
             "%s: %d = (%s) vault_download( indx:%d, %s, name: \"%s\", remote: \"%s\", local: \"%s\" )",
             slotName(settings, slot), rc, kind, slot, method, displayName.c_str(), remotePath.c_str(),
             localPath.c_str());
}

int dispatchUpload(Settings& settings, int thread, int slot, const std::string& localPath,
                   const std::string& remotePath, const std::string& displayName) {
  switch (routeOf(settings, slot)) {
    case Route::kLocal:
      // The local driver's own error number is dropped here; callers see just 0 or
      // VAULT_RC_FAILED.
      return local_put(settings, localPath, remotePath) == 0 ? 0 : VAULT_RC_FAILED;
    case Route::kS3:
      if (!remotePathSafe(remotePath)) return refuseRemotePath(settings, slot, remotePath);
      return s3_upload(settings, thread, localPath, remotePath, slot, kVaultRetryBudget);
    case Route::kWinsvc:
      if (!remotePathSafe(remotePath)) return refuseRemotePath(settings, slot, remotePath);
      return winsvc_upload(settings, localPath, remotePath, displayName, slot);
    case Route::kUnsupported:
      return VAULT_RC_UNSUPPORTED;
    case Route::kBadSlot:
      break;
  }
  return VAULT_RC_BAD_PATH;
}

int dispatchDownload(Settings& settings, int thread, int slot, const std::string& localPath,
                     const std::string& remotePath, const std::string& displayName) {
  // rc is mapped before it is logged, so the debug line shows the code the caller gets, not the
  // driver's own.
  int rc;
  switch (routeOf(settings, slot)) {
    case Route::kLocal:
      rc = localDownloadResult(local_get(settings, remotePath, localPath));
      logDownload(settings, slot, "LOCAL", "VDB_LOCAL", rc, displayName, remotePath, localPath);
      return rc;
    case Route::kS3:
      // Leaving the switch leads to the refusal at the end, which is logged but reported as
      // VAULT_RC_FAILED, where upload and delete return VAULT_RC_BAD_PATH.
      if (!remotePathSafe(remotePath)) break;
      rc = s3DownloadResult(s3_download(settings, thread, localPath, remotePath, slot, kVaultRetryBudget));
      logDownload(settings, slot, "S3", "VDB_S3", rc, displayName, remotePath, localPath);
      return rc;
    case Route::kWinsvc:
      if (!remotePathSafe(remotePath)) break;
      rc = winsvcDownloadResult(winsvc_download(settings, localPath, remotePath, displayName, slot));
      logDownload(settings, slot, "VORN", "VDB_WINSVC", rc, displayName, remotePath, localPath);
      return rc;
    case Route::kUnsupported:
      return VAULT_RC_UNSUPPORTED;
    case Route::kBadSlot:
      return VAULT_RC_FAILED;
  }
  refuseRemotePath(settings, slot, remotePath);
  return VAULT_RC_FAILED;
}

// A null result tells vault_delete to write no debug line for the method.
const char* deleteMethodLabel(uint16_t method) {
  switch (method) {
    case VDB_S3: return "VDB_S3";
    case VDB_FTP: return "VDB_FTP";
    case VDB_VORN:
    case VDB_SFTP: return "VDB_VORN";
    case VDB_WINSVC: return "VDB_WINSVC";
    default: return nullptr;
  }
}

int dispatchDelete(Settings& settings, int slot, const std::string& remotePath) {
  switch (routeOf(settings, slot)) {
    case Route::kLocal:
      return static_cast<int>(local_delete(settings, remotePath));
    case Route::kS3:
      if (!remotePathSafe(remotePath)) return refuseRemotePath(settings, slot, remotePath);
      // vault_delete takes no thread number, so S3 deletes run as thread 0.
      return s3_delete(settings, 0, remotePath, slot, kVaultRetryBudget);
    case Route::kWinsvc:
      if (!remotePathSafe(remotePath)) return refuseRemotePath(settings, slot, remotePath);
      return winsvc_delete(settings, remotePath, slot);
    case Route::kUnsupported:
      return VAULT_RC_UNSUPPORTED;
    case Route::kBadSlot:
      break;
  }
  return VAULT_RC_BAD_PATH;
}

// Moves the entries of a finished listing to the end of the caller's.
int appendListing(VaultListing& into, VaultListing& from) {
  // Growing first settles the room for both lists before an entry is added, and the loop ends at
  // the first error. Entries added by then stay in the caller's listing until vault_query cuts
  // them off.
  int rc = vault_listing_grow(into, into.count() + from.count());
  for (uint64_t i = 0; rc == 0 && i < from.count(); ++i)
    rc = vault_listing_append(into, from.names[i], from.sizes[i]);
  return rc;
}

// A remote driver lists into a listing of its own; its entries join the
// caller's only when the listing is complete.
int queryRemote(Settings& settings, int thread, int slot, VaultListing& listing, const std::string& folder, Route route) {
  // The folder is checked like an object path, before a request is made.
  if (!remotePathSafe(folder)) return refuseRemotePath(settings, slot, folder);
  VaultListing fetched;
  int rc = route == Route::kS3 ? s3_query(settings, thread, fetched, folder, slot, kVaultRetryBudget)
                               : winsvc_query(settings, fetched, folder, slot, 0);
  return rc != 0 ? rc : appendListing(listing, fetched);
}

int dispatchQuery(Settings& settings, int thread, int slot, VaultListing& listing, const std::string& folder) {
  const Route route = routeOf(settings, slot);
  switch (route) {
    case Route::kLocal:
      // The local driver lists straight into the caller's listing, so a listing that breaks off
      // halfway relies on the truncation in vault_query.
      return local_query(settings, listing, folder);
    case Route::kS3:
    case Route::kWinsvc:
      return queryRemote(settings, thread, slot, listing, folder, route);
    case Route::kUnsupported:
      return VAULT_RC_UNSUPPORTED;
    case Route::kBadSlot:
      break;
  }
  return VAULT_RC_BAD_PATH;
}

// Slot 0 has its own flag and slot n owns bit n-1 of rindices. Dropping slot 3 from a value of 7
// clears bit 2 (value 4) and leaves 3. The cast is there because the bit arithmetic is done in a
// wider type than uint16_t.
void dropSlot(Settings& settings, int slot) {
  if (slot == 0)
    settings.dolocal = 0;
  else
    settings.rindices = static_cast<uint16_t>(settings.rindices & ~(1u << (slot - 1)));
}

bool slotMarkedInUse(const Settings& settings, int slot) {
  if (slot == 0) return settings.dolocal != 0;
  // The range is tested before the shift, since a negative shift count is undefined.
  return slot > 0 && slot < kVaultSlots && (settings.rindices & (1u << (slot - 1))) != 0;
}

void logThroughput(const Settings& settings, int slot) {
  logMessage(nullptr, kLogNetwork, "%s: throughput upload (write): %0.03f Mbs, download (read): %0.03f Mbs",
             slotName(settings, slot), settings.run.mbpsUp[slot], settings.run.mbpsDown[slot]);
}

void announce(const Settings& settings, int slot, bool connectTest) {
  if (connectTest) std::printf("Trying: %s\n", slotName(settings, slot));
}

// Slot 0: measured (up to five times while a figure stays below 0.1).
bool testLocalSlot(Settings& settings, bool connectTest) {
  // A test size of 0 turns measuring off, and the slot is kept without being tried.
  if (settings.run.throughput_test_mib.load() == 0) return true;
  announce(settings, 0, connectTest);
  // Zeroing both figures makes the loop run at least once and keeps results of an earlier test
  // from ending it early.
  settings.run.mbpsUp[0] = settings.run.mbpsDown[0] = 0;
  int rc = 0;
  // With 0.05 up and 40 down the test is repeated, because both figures must reach 0.1. A slot
  // that is still slow after five tries passes; only an error code fails it.
  for (int tries = 0; tries < 5 && rc == 0 && (settings.run.mbpsUp[0] < 0.1 || settings.run.mbpsDown[0] < 0.1); ++tries)
    rc = vault_bandwidth(settings, 0);
  if (rc != 0) {
    logMessage(nullptr, kLogError, "Cannot read/write test bandwidth file (%d)", rc);
    return false;
  }
  logThroughput(settings, 0);
  return true;
}

bool testRemoteSlot(Settings& settings, int slot, bool connectTest) {
  // With remote vaults off or the slot's flag at 0 nothing is contacted, and true leaves the slot
  // marked.
  if (settings.doremote == 0 || settings.rflags[slot] == 0) return true;
  announce(settings, slot, connectTest);
  const char* name = slotName(settings, slot);
  // The credentials are tested even when throughput is not, so a bad account drops the slot before
  // it is used for a transfer.
  int rc = vault_initialise(settings, slot);
  if (rc != 0) {
    if (settings.rmethod[slot] == VDB_S3)
      logMessage(nullptr, kLogError,
                 "Cannot access %s, invalid account/secret key provided (%d); skipping backup/restore with this server",
                 name, rc);
    else
      logMessage(nullptr, kLogError,
                 "Cannot access %s, invalid account/password provided (%d); skipping backup/restore with this server",
                 name, rc);
    return false;
  }
  if (settings.run.throughput_test_mib.load() == 0) return true;
  logMessage(nullptr, kLogDebug, "%s: authentication test successful", name);
  rc = vault_bandwidth(settings, slot);
  if (rc != 0) {
    logMessage(nullptr, kLogError, "Cannot test throughput to %s (%d); skipping backup/restore with this server", name,
               rc);
    return false;
  }
  logThroughput(settings, slot);
  return true;
}

}  // namespace

bool vault_slot_supported(const Settings& settings, int slot) {
  // The range test must stay in front: it guards the rmethod index.
  return slot >= 0 && slot < kVaultSlots && slotMethodStoresData(slot, settings.rmethod[slot]);
}

bool vault_slot_in_use(const Settings& settings, int slot) {
  return slotMarkedInUse(settings, slot) && vault_slot_supported(settings, slot);
}

double vault_rate_mbps(const Settings& settings, uint64_t bytes, double seconds) {
  // Written as a negation so that a NaN duration also gives 0, along with zero, negative and tiny
  // ones that would make the rate infinite or meaningless.
  if (!(seconds > 1e-6)) return 0.0;
  // 10,000,000 bytes in 2 seconds are 80,000,000 bits, which gives 40 with decimal units and about
  // 38.15 with powersoftwo set.
  const double mega = settings.powersoftwo ? 1024.0 * 1024.0 : 1000.0 * 1000.0;
  return static_cast<double>(bytes) * 8.0 / mega / seconds;
}

int vault_upload(Settings& settings, int thread, int slot, const std::string& localPath, const std::string& remotePath,
                 const std::string& displayName) {
  try {
    return dispatchUpload(settings, thread, slot, localPath, remotePath, displayName);
  } catch (...) {
    // Uploads have an exception code of their own; the other operations return VAULT_RC_EXCEPTION.
    return VAULT_RC_UPLOAD_EXCEPTION;
  }
}

int vault_download(Settings& settings, int thread, int slot, const std::string& localPath,
                   const std::string& remotePath, const std::string& displayName) {
  try {
    return dispatchDownload(settings, thread, slot, localPath, remotePath, displayName);
  } catch (...) {
    return VAULT_RC_EXCEPTION;
  }
}

int vault_delete(Settings& settings, int slot, const std::string& remotePath) {
  int rc;
  try {
    rc = dispatchDelete(settings, slot, remotePath);
  } catch (...) {
    return VAULT_RC_EXCEPTION;
  }
  // The slot is tested again because a bad one also gets here, with VAULT_RC_BAD_PATH in rc, and
  // must not index rmethod. Slot 0 has no label, so local deletes are not logged here.
  const char* label = slot > 0 && slot < kVaultSlots ? deleteMethodLabel(settings.rmethod[slot]) : nullptr;
  if (settings.debug && label)
    logMessage(nullptr, kLogDebug, "%d = vault_delete( %s, name: \"%s\", )", rc, label, remotePath.c_str());
  return rc;
}

int vault_query(Settings& settings, int thread, int slot, VaultListing& listing, const std::string& folder) {
  // The length on entry is the point to return to. If 40 entries were there and the query fails
  // after adding 5, the listing is cut back to those 40, so callers can gather several folders in
  // one listing.
  const uint64_t before = listing.count();
  int rc;
  try {
    rc = dispatchQuery(settings, thread, slot, listing, folder);
  } catch (...) {
    // An exception sets rc rather than returning, so that the truncation below still runs.
    rc = VAULT_RC_EXCEPTION;
  }
  if (rc != 0) vault_listing_truncate(listing, before);
  return rc;
}

// Checks access without moving data: the local folder must be reachable, and a remote slot must
// pass its driver's credentials call. S3 gets kVaultCheckRetryBudget here, not the budget used for
// transfers.
int vault_initialise(Settings& settings, int slot) {
  return onSlot(
      settings, slot,
      [&] { return local_vault_reachable(settings) ? 0 : static_cast<int>(platform::kErrorPathNotFound); },
      [&] { return s3_credentials(settings, 0, slot, kVaultCheckRetryBudget); },
      [&] { return winsvc_credentials(settings, slot); });
}

// The figures land in settings.run under the slot's index, where testLocalSlot and logThroughput
// read them.
int vault_bandwidth(Settings& settings, int slot) {
  return onSlot(
      settings, slot,
      [&] { return static_cast<int>(local_bandwidth(settings, settings.run.mbpsUp[0], settings.run.mbpsDown[0])); },
      [&] { return s3_bandwidth(settings, settings.run.mbpsUp[slot], settings.run.mbpsDown[slot], slot); },
      [&] { return winsvc_bandwidth(settings, settings.run.mbpsUp[slot], settings.run.mbpsDown[slot], slot); });
}

// Changes settings as it goes and returns how many slots it dropped; 0 means that each marked slot
// was kept.
int vault_test_slots(Settings& settings, bool connectTest) {
  int dropped = 0;
  for (int slot = 0; slot < kVaultSlots; ++slot) {
    // This asks for the mark alone, not vault_slot_in_use, which would pass over an unsupported
    // slot without the error line and leave its mark set.
    if (!slotMarkedInUse(settings, slot)) continue;
    bool usable;
    if (!vault_slot_supported(settings, slot)) {
      logMessage(nullptr, kLogError, "%s: vault method %u is not supported; this vault is not used", slotName(settings, slot),
                 static_cast<unsigned>(settings.rmethod[slot]));
      usable = false;
    } else {
      usable = slot == 0 ? testLocalSlot(settings, connectTest) : testRemoteSlot(settings, slot, connectTest);
    }
    if (!usable) {
      dropSlot(settings, slot);
      ++dropped;
    }
  }
  return dropped;
}

}  // namespace vorn
