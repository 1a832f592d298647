// The S3 object operations through the webstor client (INI experimental
// 391): one connection per call; a transient answer or a failed transfer is
// tried again after a pause that doubles each time, up to kS3WsTries times
// (an upload: its retry budget when that is smaller); a refusal that cannot
// change (no access, no such bucket) is not tried again.
#include <algorithm>
#include <chrono>

#include "engine/foundation/log/logger.h"
#include "engine/vaults/backends/s3/s3_streams.h"
#include "engine/vaults/backends/s3/s3_vault.h"
#include "engine/vaults/core/vault_backend.h"

namespace vorn {

namespace {

// Passed to listObjects as the page size, so a prefix with 2,500 keys takes at least three
// requests.
constexpr unsigned kPageKeys = 1000;

// Does no range check: the slot must be a valid index into rname. The pointer stays good only
// while that settings string is unchanged.
const char* slotName(const Settings& s, int slot) { return s.config.rname[static_cast<size_t>(slot)].c_str(); }

bool stopping(const Settings& s) { return s.run.cancelFlag.load() != 0; }

// Runs `attempt` (which returns a result, VAULT_RC_RETRY for transient
// trouble, or throws for a failed transfer) until it gives something other
// than VAULT_RC_RETRY or the tries run out.
template <typename Attempt>
int withTries(Settings& s, int tries, const char* what, Attempt attempt) {
  // Only the upper bound is clamped. A budget of zero or less still makes one attempt, because the
  // count is tested after the attempt.
  tries = std::min(tries, kS3WsTries);
  for (int retry = 0;; ++retry) {
    int rc;
    try {
      rc = attempt();
    } catch (const std::bad_alloc&) {
      // Running out of memory is no network trouble, so it skips the retries and reaches the
      // exception handler of the calling operation.
      throw;
    } catch (const std::exception& e) {
      logMessage(nullptr, kLogDebug, "%s: %s", what, e.what());
      rc = VAULT_RC_RETRY;
    }
    // With tries at 3, attempts run at retry 0, 1 and 2; the count drops to 2, 1, then 0, and the
    // third VAULT_RC_RETRY goes back to the caller. A stop request ends the loop the same way, so
    // callers see VAULT_RC_RETRY for both.
    if (rc != VAULT_RC_RETRY || --tries <= 0 || stopping(s)) return rc;
    // The pause is doubled once per earlier retry and capped at kS3LongestPause: from a base of
    // 5000 ms the first wait is 5 s and the second 10 s, cap permitting. It ends early on a stop
    // request.
    s3_backoff(s, retry);
  }
}

// What all attempts of one operation share. The connection holds a pointer to the run's
// cancelFlag, so the Settings must outlive it.
struct Call {
  webstor::WsConnection connection;
  std::string bucket;
  Call(Settings& s, int slot) : connection(s3_connection_ws(s, slot)), bucket(s3_bucket_name(s, slot)) {}
};

Call openCall(Settings& s, int slot) {
  (void)s3_credentials(s, 0, slot, kVaultRetryBudget);  // kept for the run: the dispatcher returned it already
  // Must come after s3_credentials: set-up may switch the slot to the hyphen bucket name, and the
  // constructor copies the name once.
  return Call(s, slot);
}

// One upload attempt. The file is opened anew each time, so a retry sends it from its start and
// not from where the last transfer broke off. Local file trouble gives -1, which ends the retries.
int putWs(Settings& s, Call& call, const std::string& localPath, const std::string& name, int slot) {
  platform::FileHandle file;
  if (file.open(localPath, platform::OpenMode::kRead) != 0) {
    logMessage(nullptr, kLogError, "%s: Cannot open file [%s] for reading.", slotName(s, slot), localPath.c_str());
    return -1;
  }
  StreamUploader body(file, 0);
  int rc = VAULT_RC_RETRY;
  try {
    // A body that already failed to read is not sent at all; the check after the transfer then
    // reports it.
    if (!body.readFailed()) rc = call.connection.put(call.bucket, name, body, body.totalSize());
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // Caught here and not left to withTries, so that the readFailed check below still runs and a
    // local read error is not mistaken for a network failure.
    rc = VAULT_RC_RETRY;
  }
  if (body.readFailed()) {
    logMessage(nullptr, kLogError, "%s: Cannot open file [%s] for reading.", slotName(s, slot), localPath.c_str());
    return -1;
  }
  if (rc == VAULT_RC_RETRY)
    logMessage(nullptr, -kLogDebug, "S3-UPLOAD-TIMEOUT-2 bytes: %llu, bucket[%s], remote[%s]",
               static_cast<unsigned long long>(body.totalSize()), call.bucket.c_str(), name.c_str());
  return rc;
}

}  // namespace

int s3_upload_ws(Settings& settings, const std::string& localPath, const std::string& name, int slot,
                 int retryBudget) {
  std::string stored;
  // A name that cannot be turned into its stored form ends the upload before any connection is
  // made.
  if (const int rc = s3_stored_name(settings, slot, name, stored, "put"); rc != 0) return rc;
  try {
    Call call = openCall(settings, slot);
    bool retried = false;
    const int rc = withTries(settings, retryBudget, "PUT", [&] {
      if (retried)
        logMessage(nullptr, -kLogDebug, "S3-UPLOAD-RETRY upload of file [%s] due to prior network issues.",
                   localPath.c_str());
      // Set on the first pass, so the retry message appears from the second attempt on.
      retried = true;
      return putWs(settings, call, localPath, stored, slot);
    });
    if (rc == VAULT_RC_RETRY)
      logMessage(nullptr, kLogError, "Aborting upload of file [%s] due to repeated network issues.",
                 localPath.c_str());
    else if (rc != 0)
      logMessage(nullptr, kLogError, "Aborting upload of file [%s] due to unresolvable network issue [%d].",
                 localPath.c_str(), rc);
    return rc;
  } catch (const std::exception&) {
    logMessage(nullptr, kLogDebug, "%s: TRAP! PUT(%s,%s)", slotName(settings, slot), localPath.c_str(), name.c_str());
    return platform::code(platform::Result::Exception);
  }
}

int s3_download_ws(Settings& settings, const std::string& localPath, const std::string& name, int slot) {
  std::string stored;
  int rc = s3_stored_name(settings, slot, name, stored, "get");
  // Every way out of this function passes through endDownload with the local path and the result,
  // this early one included.
  if (rc != 0) return endDownload(localPath, rc);
  try {
    Call call = openCall(settings, slot);
    rc = withTries(settings, kS3WsTries, "GET", [&] {
      // Stays VAULT_RC_RETRY until get returns, so a transfer that breaks off before giving an
      // answer counts as transient.
      int result = VAULT_RC_RETRY;
      const FetchOutcome outcome = fetchOnce(localPath, [&](StreamLoader& loader) {
        result = call.connection.get(call.bucket, stored, loader);
        // fetchOnce learns only done, not found or failed; the exact code stays in result, and
        // that is what withTries judges.
        return result == 0 ? FetchOutcome::Done
                           : result == VAULT_RC_NOT_FOUND ? FetchOutcome::NotFound : FetchOutcome::Failed;
      });
      // Tested before result is used: a local write failure outranks whatever the service
      // answered, and repeating the request would not cure it.
      if (outcome == FetchOutcome::LocalFailure) {
        logMessage(nullptr, kLogError, "%s: Cannot open file [%s] for writing.", slotName(settings, slot),
                   localPath.c_str());
        return -1;
      }
      return result;
    });
  } catch (const std::exception&) {
    rc = platform::code(platform::Result::Exception);
  }
  if (rc == VAULT_RC_RETRY)
    logMessage(nullptr, kLogError,
               "Aborting download of file [%s] due to repeated network issues, please contact technical support.",
               localPath.c_str());
  return endDownload(localPath, rc);
}

int s3_delete_ws(Settings& settings, const std::string& name, int slot) {
  std::string stored;
  if (const int rc = s3_stored_name(settings, slot, name, stored, "delete"); rc != 0) return rc;
  try {
    Call call = openCall(settings, slot);
    // The logged time covers all attempts and the pauses between them.
    const auto start = std::chrono::steady_clock::now();
    int rc = withTries(settings, kS3WsTries, "DEL", [&] { return call.connection.del(call.bucket, stored); });
    // A delete that never got through is reported, never taken for done.
    if (rc == VAULT_RC_RETRY) rc = VAULT_RC_RETRIES_EXHAUSTED;
    logMessage(nullptr, kLogDebug, "%d DEL (%0.4f sec) [%s] [%s]", rc,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), call.bucket.c_str(),
               name.c_str());
    return rc;
  } catch (const std::exception&) {
    return platform::code(platform::Result::Exception);
  }
}

int s3_query_ws(Settings& settings, VaultListing& listing, const std::string& prefix, int slot) {
  std::string storedPrefix;
  if (const int rc = s3_stored_name(settings, slot, prefix, storedPrefix, "query"); rc != 0) return rc;
  try {
    Call call = openCall(settings, slot);
    std::string marker;
    uint64_t count = 0;
    while (true) {
      std::vector<webstor::WsObject> objects;
      webstor::WsListObjectsResponse response;
      const int rc = withTries(settings, kS3WsTries, "LIST", [&] {
        // A failed attempt may have left part of a page behind; without the clear its keys could
        // be listed twice.
        objects.clear();
        // An empty marker is passed as null, which starts the listing at the first key; later
        // rounds continue from the previous page's nextMarker.
        return call.connection.listObjects(call.bucket, storedPrefix.c_str(), marker.empty() ? nullptr : marker.c_str(), nullptr,
                                           kPageKeys, objects, &response);
      });
      // A page that could not be read ends the listing as incomplete.
      if (rc != 0) return VAULT_RC_QUERY_INCOMPLETE;
      logMessage(nullptr, kLogDebug, "COUNT=LOOP s3_query() retrieved = %ld bucket[%s] remote[%s]",
                 static_cast<long>(objects.size()), call.bucket.c_str(), prefix.c_str());
      // The marker stays as the service listed it.
      s3_listed_names(settings, slot, objects);
      // The count runs on across pages, and the final log line reports it.
      if (addListedObjects(settings.config, slot, listing, prefix, objects, count) != 0) return -1;
      if (!response.isTruncated) break;
      // A truncated page with no marker, or with the one just used, would fetch the same keys
      // forever.
      if (response.nextMarker.empty() || response.nextMarker == marker) return VAULT_RC_QUERY_INCOMPLETE;
      marker = response.nextMarker;
    }
    logMessage(nullptr, kLogDebug, "COUNT=FINAL s3_query() count = %llu bucket[%s] remote[%s]",
               static_cast<unsigned long long>(count), call.bucket.c_str(), prefix.c_str());
    return 0;
  } catch (const std::exception&) {
    logMessage(nullptr, kLogDebug, "TRAP! s3_query(%d) remote[%s]", slot, prefix.c_str());
    return platform::code(platform::Result::Exception);
  }
}

}  // namespace vorn
