// The S3 slots as a vault back-end (method 1 on slots 1 to 7), and their
// throughput test.
#include <openssl/rand.h>

#include <chrono>

#include "engine/foundation/log/caught_exception.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/own_files.h"
#include "engine/vaults/backends/s3/s3_vault.h"
#include "engine/vaults/core/vault_backend.h"
#include "platform/errors.h"
#include "platform/fs/files.h"
#include "platform/result_codes.h"

namespace vorn {

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

const char* slotName(const Settings& s, int slot) { return s.config.rname[static_cast<size_t>(slot)].c_str(); }

// Seconds a step took.
template <typename Step>
int timedStep(double& seconds, Step step) {
  const auto start = std::chrono::steady_clock::now();
  const int rc = step();
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return rc;
}

// A test file of random bytes, so that nothing on the way can shortcut the
// transfer. 0; -1 when it cannot be made; -2 when the disk is full.
int writeTestFile(const std::string& local, uint64_t bytes) {
  std::string data(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(data.data()), static_cast<int>(data.size())) != 1) return -1;
  const platform::FileResult written = platform::writeFileAtomic(local, data, 0600);
  if (written.ok()) return 0;
  return written.code == platform::kErrorDiskFull ? -2 : -1;
}

// The failures of the test drop the slot for the run (the start-up checks
// do that); they never stop the run, so they are errors, not fatal ones.
int measure(Settings& s, double& up, double& down, int slot) {
  const uint64_t bytes = uint64_t{s.run.throughput_test_mib.load()} * kMiB;
  if (bytes == 0) {
    up = down = 1.0;
    return 0;
  }
  const char* name = slotName(s, slot);
  logMessage(nullptr, kLogDebug, "%s: BANDWIDTH()", name);
  (void)s3_credentials(s, 0, slot, kVaultCheckRetryBudget);  // a failure fails the upload below with it
  const std::string local = platform::joinPath(s.config.cache, "testbandwidth_" + std::to_string(slot) + ".dat");
  if (const int rc = writeTestFile(local, bytes); rc != 0) {
    logMessage(local.c_str(), -kLogWarning, "%s: Error writing test file [%s]", name, local.c_str());
    return rc;
  }
  // The test object goes to the computer's meta folder: never to the
  // upgrade folder, whose files the engine takes into its program folder.
  const std::string remote = s.config.remotePaths[kRpMeta] + "/testbandwidth.dat";
  double seconds = 0;
  int rc = timedStep(seconds, [&] { return s3_upload(s, 0, local, remote, slot, kVaultCheckRetryBudget); });
  if (rc != 0) {
    logMessage(nullptr, -kLogWarning, "%s: could not upload a test file to determine bandwidth (%d)", name, rc);
    removeOwnFile(local);
    return rc;
  }
  up = vault_rate_mbps(s.config, bytes, seconds);
  rc = timedStep(seconds, [&] {
    return s.config.experimental == 391 ? s3_download_ws(s, local, remote, slot)
                                 : s3_download_v2(s, 0, local, remote, slot, kVaultCheckRetryBudget);
  });
  removeOwnFile(local);
  if (rc != 0) {
    logMessage(nullptr, -kLogWarning, "%s: could not download a test file to determine bandwidth (%d)", name, rc);
    return rc;
  }
  down = vault_rate_mbps(s.config, bytes, seconds);
  // The rates stand: a test object left behind is overwritten by the next
  // test, and the delete logs its failure.
  (void)s3_delete(s, 0, remote, slot, kVaultCheckRetryBudget);
  return 0;
}

// A slot without an account or secret key never sends a request.
constexpr int kNotConfigured = platform::code(platform::Result::Failed);

int initialiseS3(Settings& settings, int slot) { return s3_credentials(settings, 0, slot, kVaultCheckRetryBudget); }

int putS3(Settings& settings, int thread, int slot, const std::string& localPath, const std::string& name,
          const std::string&) {
  if (!s3_slot_configured(settings, slot)) return kNotConfigured;
  return s3_upload(settings, thread, localPath, name, slot, kVaultRetryBudget);
}

int getS3(Settings& settings, int thread, int slot, const std::string& localPath, const std::string& name,
          const std::string&) {
  if (!s3_slot_configured(settings, slot)) return kNotConfigured;
  return s3_download(settings, thread, localPath, name, slot, kVaultRetryBudget);
}

int removeS3(Settings& settings, int slot, const std::string& name) {
  if (!s3_slot_configured(settings, slot)) return kNotConfigured;
  return s3_delete(settings, 0, name, slot, kVaultRetryBudget);
}

int listS3(Settings& settings, int thread, int slot, VaultListing& listing, const std::string& folder) {
  if (!s3_slot_configured(settings, slot)) return kNotConfigured;
  return s3_query(settings, thread, listing, folder, slot, kVaultRetryBudget);
}

int throughputS3(Settings& settings, int slot, double& up, double& down) {
  if (!s3_slot_configured(settings, slot)) return kNotConfigured;
  return s3_bandwidth(settings, up, down, slot);
}

// The bit follows the service of the slot's host.
VaultPortalMethod portalMethodS3(const Settings& settings, int slot) {
  return {.bit = 1ULL << (static_cast<int>(s3_provider(settings, slot)) - 1), .pathSeparator = '/'};
}

}  // namespace

int s3_bandwidth(Settings& settings, double& up, double& down, int slot) {
  up = 0;
  down = 0;
  try {
    return measure(settings, up, down, slot);
  } catch (...) {
    logCaughtException("s3_bandwidth");
    return platform::code(platform::Result::Exception);
  }
}

const VaultBackend kS3Vault{"S3", "VDB_S3", true, initialiseS3, putS3, getS3, removeS3, listS3, throughputS3,
                          {.threadedSync = true,
                           .portalMethod = portalMethodS3,
                           .bucket = s3_bucket_name,
                           .flatNames = true,
                           .syncAfterBackup = true,
                           .blockTraceLabel = "S3",
                           .tracesPutResult = true,
                           .loginSecret = "secret key",
                           .defaultHost = kS3GlobalHost}};

}  // namespace vorn
