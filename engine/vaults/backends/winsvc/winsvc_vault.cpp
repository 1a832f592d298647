// The winsvc slots as a vault back-end (method 5 on slots 1 to 7), and their
// throughput test.
#include <openssl/rand.h>

#include <chrono>

#include "engine/foundation/log/caught_exception.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/own_files.h"
#include "engine/vaults/core/listing_progress.h"
#include "engine/vaults/core/vault_backend.h"
#include "engine/vaults/backends/winsvc/winsvc.h"
#include "engine/vaults/backends/winsvc/winsvc_request.h"
#include "engine/vaults/backends/winsvc/winsvc_status.h"
#include "platform/errors.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// One timed transfer of the test object; its rate in Mbit/s, 0 when failed.
template <typename Transfer>
int timed(const SettingsConfig& config, uint64_t bytes, double& rate, Transfer transfer) {
  // The steady clock keeps a change of the system time during a transfer out of the measured
  // seconds.
  const auto start = std::chrono::steady_clock::now();
  const int rc = transfer();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A transfer that succeeds can still get rate 0, since vault_rate_mbps gives 0 for a time of 1
  // microsecond or less; rc tells success apart from failure, the rate does not.
  rate = rc == 0 ? vault_rate_mbps(config, bytes, seconds) : 0;
  return rc;
}

// Uploads a file of random bytes, fetches it back over the same local file and times each way, so
// up is set before down. Failures ahead of the upload return with both rates as the caller set
// them.
int measure(Settings& s, double& up, double& down, int slot) {
  // The setting is read once, so both transfers use one size, and it is widened before the
  // multiplication: 8 MiB gives 8 * 1,048,576 = 8,388,608 bytes.
  const uint64_t bytes = uint64_t{s.run.throughput_test_mib.load()} * kMiB;
  // Size 0 turns the test off: both rates become 1.0 and the slot is not contacted.
  if (bytes == 0) {
    up = down = 1.0;
    return 0;
  }
  const char* name = winsvc_slot_name(s.config, slot);
  // The slot number in the local name keeps tests of different slots from sharing a file: slot 3
  // uses testbandwidth_3.dat. The block that follows frees the random buffer before the transfers
  // begin.
  const std::string local = platform::joinPath(s.config.cache, "testbandwidth_" + std::to_string(slot) + ".dat");
  {
    // Random bytes, so that nothing on the way can shortcut the transfer.
    std::string data(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(data.data()), static_cast<int>(data.size())) != 1) return -1;
    if (const platform::FileResult written = platform::writeFileAtomic(local, data, 0600); !written.ok()) {
      logMessage(local.c_str(), kLogError, "Error writing test file %s", written.describe().c_str());
      // A full disk gets its own code, -2, so that the caller can tell it from other local
      // trouble, -1.
      return written.code == platform::kErrorDiskFull ? -2 : -1;
    }
  }
  // The test object goes to the computer's meta folder: never to the
  // upgrade folder, whose files the engine takes into its program folder.
  const std::string remote = s.config.remotePaths[kRpMeta] + "/testbandwidth.dat";
  logMessage(nullptr, kLogDebug, "%s: bandwidth -- testing upload", name);
  int rc = timed(s.config, bytes, up, [&] { return winsvc_upload(s, local, remote, "testbandwidth.dat", slot); });
  if (rc != 0) {
    logMessage(nullptr, -kLogWarning, "%s: could not upload a test file to determine bandwidth (%d)", name, rc);
    // Without an uploaded object there is nothing to fetch or delete, so only the local file is
    // cleared away and down is left untouched.
    removeOwnFile(local);
    return rc;
  }
  logMessage(nullptr, kLogDebug, "%s: bandwidth -- testing download", name);
  // The download replaces the file that was uploaded, which is why that file is removed only
  // afterwards. The bytes fetched are not compared with those sent.
  rc = timed(s.config, bytes, down, [&] { return winsvc_download(s, local, remote, "testbandwidth.dat", slot); });
  removeOwnFile(local);
  if (rc != 0) logMessage(nullptr, -kLogWarning, "%s: could not download a test file to determine bandwidth (%d)", name, rc);
  logMessage(nullptr, kLogDebug, "%s: bandwidth -- deleting remote file", name);
  // The rates stand: a test object left behind is overwritten by the next
  // test, and the delete logs its failure.
  (void)winsvc_delete(s, remote, slot);
  // The result is the download's; a failed delete does not change it.
  return rc;
}

// Transient trouble that outlasted the tries is VAULT_RC_RETRY for the
// callers of the vault operations.
int vaultResult(int rc) { return rc == WINSVC_RC_TRANSPORT || rc == WINSVC_RC_577 ? VAULT_RC_RETRY : rc; }

int initialiseWinsvc(Settings& settings, int slot) { return winsvc_credentials(settings, slot); }

int putWinsvc(Settings& settings, int, int slot, const std::string& localPath, const std::string& name,
              const std::string& displayName) {
  return vaultResult(winsvc_upload(settings, localPath, name, displayName, slot));
}

int getWinsvc(Settings& settings, int, int slot, const std::string& localPath, const std::string& name,
              const std::string& displayName) {
  return vaultResult(winsvc_download(settings, localPath, name, displayName, slot));
}

// The result of the delete is passed on as it is, without vaultResult, so transient trouble does
// not become VAULT_RC_RETRY here.
int removeWinsvc(Settings& settings, int slot, const std::string& name) {
  return winsvc_delete(settings, name, slot);
}

// A listing's result for the dispatch, its entries appended to listing.
int appendFound(int rc, const VaultListing& found, VaultListing& listing) {
  // A failed query adds nothing to listing, even if found already holds some entries.
  if (rc != 0) return vaultResult(rc);
  // The first entry that cannot be added ends the loop with its code, and those before it stay in
  // listing for the caller to drop.
  for (uint64_t i = 0; i < found.count(); ++i)
    if (const int added = vault_listing_add(listing, found.names[i], found.sizes[i]); added != 0) return added;
  return 0;
}

// The query fills a listing of its own, so entries the caller already had are kept. It has
// finished before appendFound starts, and found goes in by reference, so its entries are seen
// there.
int listWinsvc(Settings& settings, int, int slot, VaultListing& listing, const std::string& folder) {
  VaultListing found;
  return appendFound(winsvc_query(settings, found, folder, slot), found, listing);
}

int throughputWinsvc(Settings& settings, int slot, double& up, double& down) {
  return winsvc_bandwidth(settings, up, down, slot);
}

// Neither argument is looked at: each slot of this method gets the same answer, mask value 16 and
// the backslash.
VaultPortalMethod portalMethodWinsvc(const Settings&, int) { return {.bit = 1ULL << 4, .pathSeparator = '\\'}; }

}  // namespace

// The boundary that turns an exception out of measure, such as a failed allocation of the test
// buffer, into a result code. The rates are zeroed first, so a failure before the upload leaves
// both at 0.
int winsvc_bandwidth(Settings& settings, double& up, double& down, int slot) {
  up = 0;
  down = 0;
  try {
    return measure(settings, up, down, slot);
  } catch (...) {
    logCaughtException("winsvc_bandwidth");
    logMessage(nullptr, kLogError, "Please contact technical support. Trap in VORN_winsvc_bandwidth().");
    return platform::code(platform::Result::Exception);
  }
}

int winsvc_list_checked(Settings& settings, int slot, VaultListing& listing, const std::string& folder,
                        uint64_t expectedRows) {
  VaultListing found;
  // The integer division makes 250 of 25,000 expected rows, and 0 of fewer than 100.
  const int rc = winsvc_query_advanced(settings, found, folder, slot, expectedRows / 100, expectedRows,
                                       listing_progress);
  return appendFound(rc, found, listing);
}

// The leading values follow the member order of VaultBackend, so a reordering there must be
// repeated here. Capabilities not named keep their defaults: deferredPuts stays null, for one, so
// vault_flush_deferred passes this back-end by.
const VaultBackend kWinsvcVault{"VORN", "VDB_WINSVC", true, initialiseWinsvc, putWinsvc, getWinsvc, removeWinsvc,
                                listWinsvc, throughputWinsvc,
                                {.threadedSync = true,
                                 .threadsByUploadRate = true,
                                 .mirrorStatus = winsvc_status,
                                 .takesPortalPosts = true,
                                 .portalMethod = portalMethodWinsvc,
                                 .blockTraceLabel = "WINSVC",
                                 .serialFiles = true,
                                 .listChecked = winsvc_list_checked}};

}  // namespace vorn
