// The S3 object operations: the dispatchers every caller uses, and their
// back-ends on the slot's per-thread client. A failed request is repeated
// under s3_should_retry, one pause apart, while the retry budget lasts.
#include <atomic>
#include <chrono>

#include "engine/foundation/log/logger.h"
#include "engine/vaults/backends/s3/s3_streams.h"
#include "engine/vaults/backends/s3/s3_vault.h"
#include "engine/vaults/core/vault_backend.h"

namespace vorn {

namespace {

// Uploads, downloads, deletes and lists the objects of an S3 slot, repeating requests that fail
// for passing reasons. A dispatcher first has s3_credentials set up the slot, returns its error if
// there is one, and then picks the webstor functions or the _v2 ones by a setting. A _v2 function
// turns the name into its stored form, gets a client and bucket from slotClient and sends the
// request. Download, delete and query share requestWithRetries, while upload has its own loop
// around putV2, which opens the file afresh for each attempt. The _v2 functions drop the
// s3_credentials result, so the dispatcher's check has to come first.
constexpr unsigned kPageKeys = 1000;

const char* slotName(const Settings& s, int slot) { return s.config.rname[static_cast<size_t>(slot)].c_str(); }

// Exactly 391 selects the webstor functions; any other value leads to the _v2 ones.
bool useWebstor(const SettingsConfig& config) { return config.experimental == 391; }

// The slot set up (its result is the operations' to find out), its client
// and bucket.
struct SlotClient {
  // May be null when no client could be made, so callers test it before a request. Holding the
  // shared_ptr keeps the client alive until the operation is over.
  std::shared_ptr<s3::S3Client> client;
  std::string bucket;
};

SlotClient slotClient(Settings& s, int thread, int slot, int budget) {
  (void)s3_credentials(s, thread, slot, budget);  // kept for the run: the dispatcher returned it already
  bool ok = false;
  SlotClient c;
  c.client = createClient(s, thread, slot, ok);
  c.bucket = s3_bucket_name(s, slot);
  return c;
}

// The process's upload count and time, for the log only.
std::atomic<long> putCount{0};
std::atomic<double> putSeconds{0};

// The steady clock keeps a change of the computer's time during a request from distorting the
// measured duration.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One upload attempt: 0 (also when networkProblem asks for another), -1 for
// a local file that cannot be read, -3 for a refusal not worth a retry.
int putV2(Settings& s, int thread, const std::string& localPath, const std::string& name, int slot,
          bool& networkProblem, int triesLeft, bool& retried) {
  networkProblem = false;
  SlotClient c = slotClient(s, thread, slot, triesLeft);
  platform::FileHandle file;
  // The file is opened again for each attempt, so a repeat sends the object from its start. This
  // comes before the client check: an unreadable file ends the upload at once instead of using up
  // tries.
  if (file.open(localPath, platform::OpenMode::kRead) != 0) {
    logMessage(nullptr, kLogError, "%s: Cannot open file [%s] for reading.", slotName(s, slot), localPath.c_str());
    return -1;
  }
  // Reported as network trouble, so the caller pauses and calls again, and slotClient then gets
  // another chance to make the client.
  if (!c.client) {
    networkProblem = true;
    return 0;
  }
  StreamUploader body(file, 0);
  s3::S3Error error;
  const auto start = std::chrono::steady_clock::now();
  // The body may have failed to read already when it was set up; testing that first keeps a
  // request from being sent for it. The error then stays at its defaults, and the read failure is
  // dealt with below.
  const bool done = !body.readFailed() && c.client->PutObject(c.bucket, name, body, body.totalSize(), error);
  const double seconds = secondsSince(start);
  // Failed attempts count too, so the logged average is per attempt and not per stored file:
  // attempts of 2 and 4 seconds give 3.000.
  const long count = ++putCount;
  putSeconds = putSeconds + seconds;
  logMessage(nullptr, -kLogDebug,
             "S3-UPLOAD-BEG[thread_num %d] src[%s] remote[%s] upload_now[%0.3f sec] upload_avg[%0.3f sec] count[%ld]",
             thread, localPath.c_str(), name.c_str(), seconds, putSeconds / static_cast<double>(count), count);
  if (done) return 0;
  // Has to come before the retry rule: a local read that breaks off during the transfer also makes
  // PutObject fail, and its error could pass for network trouble and be retried.
  if (body.readFailed()) {
    logMessage(nullptr, kLogError, "%s: Cannot open file [%s] for reading.", slotName(s, slot), localPath.c_str());
    return -1;
  }
  if (s3_should_retry(error, retried, triesLeft)) {
    networkProblem = true;
    // The flag belongs to the caller and lasts across attempts, so the retry rule can tell a first
    // failure from a later one.
    retried = true;
    logMessage(nullptr, -kLogDebug, "%s: Retryable error encountered in uploading file[%s] reason[%s] thread[%d]",
               slotName(s, slot), localPath.c_str(), error.message.c_str(), thread);
    return 0;
  }
  logMessage(nullptr, kLogError, "%s: non-retryable error encountered in uploading file[%s] reason[%s] thread[%d]",
             slotName(s, slot), localPath.c_str(), error.message.c_str(), thread);
  return -3;
}

// The attempts of a request that ends with a client outcome. 0; -1 refused;
// VAULT_RC_RETRY when retryable trouble outlasted the budget or the run
// stopped.
template <typename Request>
int requestWithRetries(Settings& s, int& budget, s3::S3Error& error, const char* retryText, const char* what,
                       int slot, int thread, Request request) {
  // The budget is the caller's own variable and keeps what is left after the call. With a budget
  // of 3 and failures that stay retryable, three requests are sent, each followed by a pause, and
  // the third decrement to 0 returns VAULT_RC_RETRY.
  bool retried = false;
  while (true) {
    if (request(error)) return 0;
    // A missing object is an answer, not trouble, so it leaves before the retry rule and under its
    // own code, which download and delete treat differently from a refusal.
    if (error.type == s3::S3ErrorType::NoSuchKey) return VAULT_RC_NOT_FOUND;
    if (error.type == s3::S3ErrorType::LocalFile) return -1;
    if (!s3_should_retry(error, retried, budget)) return -1;
    // Tested before the pause, so a stopped run does not wait first. The result stays
    // VAULT_RC_RETRY, which tells the caller that the request was not refused.
    if (s.run.fatalFlag.load() != 0 || s.run.cancelFlag.load() != 0) return VAULT_RC_RETRY;
    // retryText is used as the format, so a caller's text must take exactly these arguments in
    // this order: three strings (slot name, object, reason) and the thread as an int.
    logMessage(nullptr, -kLogDebug, retryText, slotName(s, slot), what, error.message.c_str(), thread);
    s3_pause(s);
    retried = true;
    if (--budget <= 0) return VAULT_RC_RETRY;
  }
}

}  // namespace

int s3_upload(Settings& settings, int thread, const std::string& localPath, const std::string& name, int slot,
              int retryBudget) {
  if (const int rc = s3_credentials(settings, thread, slot, retryBudget); rc != 0) return rc;
  return useWebstor(settings.config) ? s3_upload_ws(settings, localPath, name, slot, kVaultRetryBudget)
                                     : s3_upload_v2(settings, thread, localPath, name, slot, retryBudget);
}

int s3_download(Settings& settings, int thread, const std::string& localPath, const std::string& name, int slot,
                int retryBudget) {
  // Failures go through endDownload as well, with the local path and the result; an early return
  // added to a download has to do the same.
  if (const int rc = s3_credentials(settings, thread, slot, retryBudget); rc != 0) return endDownload(localPath, rc);
  return useWebstor(settings.config) ? s3_download_ws(settings, localPath, name, slot)
                                     : s3_download_v2(settings, thread, localPath, name, slot, retryBudget);
}

int s3_delete(Settings& settings, int thread, const std::string& name, int slot, int retryBudget) {
  if (const int rc = s3_credentials(settings, thread, slot, retryBudget); rc != 0) return rc;
  return useWebstor(settings.config) ? s3_delete_ws(settings, name, slot)
                                     : s3_delete_v2(settings, thread, name, slot, retryBudget);
}

int s3_query(Settings& settings, int thread, VaultListing& listing, const std::string& prefix, int slot,
             int retryBudget) {
  if (const int rc = s3_credentials(settings, thread, slot, retryBudget); rc != 0) return rc;
  return useWebstor(settings.config) ? s3_query_ws(settings, listing, prefix, slot)
                                     : s3_query_v2(settings, thread, listing, prefix, slot, retryBudget);
}

int s3_upload_v2(Settings& settings, int thread, const std::string& localPath, const std::string& name, int slot,
                 int retryBudget) {
  std::string stored;
  // The name is converted once, before any request, and a name that cannot be converted ends the
  // upload here. On a slot that encodes its names, "a b" is stored as "a%20b"; on others it is
  // unchanged.
  if (const int rc = s3_stored_name(settings, slot, name, stored, "put"); rc != 0) return rc;
  int tries = retryBudget;
  bool networkProblem = false;
  bool retried = false;
  int rc = 0;
  for (bool first = true;; first = false) {
    if (!first)
      logMessage(nullptr, -kLogDebug, "S3-UPLOAD-RETRY upload of file [%s] due to prior network issues.",
                 localPath.c_str());
    rc = putV2(settings, thread, localPath, stored, slot, networkProblem, tries, retried);
    // putV2 returns 0 when it asks for another attempt, so networkProblem must be read before rc;
    // 0 alone does not mean stored.
    if (!networkProblem) break;
    // Leaves with networkProblem still set, so a cancelled upload ends as VAULT_RC_RETRY below and
    // not as a success.
    if (settings.run.cancelFlag.load() != 0) break;
    s3_pause(settings);
    // With a budget of 3, three attempts are made, each followed by a pause, before the upload
    // gives up.
    if (--tries <= 0) break;
  }
  if (networkProblem) {
    logMessage(nullptr, kLogError, "Aborting upload of file [%s] due to repeated network issues.", localPath.c_str());
    return VAULT_RC_RETRY;
  }
  if (rc != 0)
    logMessage(nullptr, kLogError, "Aborting upload of file [%s] due to unresolvable network issue [%d].",
               localPath.c_str(), rc);
  else if (retried)
    logMessage(nullptr, -kLogDebug, "S3-UPLOAD-SUCCESS[thread_num %d] upload of file [%s] with retry: %d.", thread,
               localPath.c_str(), 0);
  return rc;
}

int s3_download_v2(Settings& settings, int thread, const std::string& localPath, const std::string& name, int slot,
                   int retryBudget) {
  logMessage(nullptr, -kLogDebug, "%s: s3_download_v2(%s,%s)", slotName(settings, slot), localPath.c_str(),
             name.c_str());
  std::string stored;
  if (const int rc = s3_stored_name(settings, slot, name, stored, "get"); rc != 0) return endDownload(localPath, rc);
  // One client serves all attempts of this download, unlike the upload, which asks for it again
  // each time.
  SlotClient c = slotClient(settings, thread, slot, retryBudget);
  if (!c.client) return endDownload(localPath, VAULT_RC_RETRY);
  s3::S3Error error;
  int budget = retryBudget;
  const int rc = requestWithRetries(
      settings, budget, error, "%s: Retryable error encountered in downloading file[%s] reason[%s] thread[%d]",
      name.c_str(), slot, thread, [&](s3::S3Error& e) {
        // The request uses the stored name, while the log texts keep the plain one. Each attempt
        // runs through its own fetchOnce call with its own loader.
        const FetchOutcome outcome = fetchOnce(localPath, [&](StreamLoader& loader) {
          return c.client->GetObject(c.bucket, stored, loader, e) ? FetchOutcome::Done : FetchOutcome::Failed;
        });
        if (outcome == FetchOutcome::LocalFailure) {
          // Replaces whatever type the request left behind. requestWithRetries ends on LocalFile
          // with -1, so a local file that cannot be written does not use up the budget on repeats.
          e.type = s3::S3ErrorType::LocalFile;
          logMessage(nullptr, kLogError, "%s: Cannot open file [%s] for writing.", slotName(settings, slot),
                     localPath.c_str());
        }
        return outcome == FetchOutcome::Done;
      });
  if (rc == 0) logMessage(nullptr, kLogDebug, "Successfully downloaded file from S3");
  else if (rc != VAULT_RC_NOT_FOUND)
    logMessage(nullptr, kLogError,
               "Aborting download of file [%s] due to repeated network issues, please contact technical support.",
               localPath.c_str());
  return endDownload(localPath, rc);
}

int s3_delete_v2(Settings& settings, int thread, const std::string& name, int slot, int retryBudget) {
  std::string stored;
  if (const int rc = s3_stored_name(settings, slot, name, stored, "delete"); rc != 0) return rc;
  SlotClient c = slotClient(settings, thread, slot, retryBudget);
  if (!c.client) return VAULT_RC_RETRY;
  const auto start = std::chrono::steady_clock::now();
  s3::S3Error error;
  int budget = retryBudget;
  int rc = requestWithRetries(settings, budget, error,
                              "%s: Retryable error encountered in delete file[%s] reason[%s] thread[%d]",
                              name.c_str(), slot, thread,
                              [&](s3::S3Error& e) { return c.client->DeleteObject(c.bucket, stored, e); });
  // The aim is that the object is gone, so a missing one counts as deleted. A repeat after a
  // delete whose reply was lost therefore succeeds too.
  if (rc == VAULT_RC_NOT_FOUND) rc = 0;
  if (rc == 0) logMessage(nullptr, kLogDebug, "Successfully deleted file from S3: %s", name.c_str());
  else
    logMessage(nullptr, kLogError, "%s: Error trying to delete file[%s] reason[%s]", slotName(settings, slot),
               name.c_str(), error.message.c_str());
  logMessage(nullptr, kLogDebug, "%d DEL (%0.4f sec) [%s] [%s]", rc, secondsSince(start), c.bucket.c_str(),
             name.c_str());
  return rc;
}

int s3_query_v2(Settings& settings, int thread, VaultListing& listing, const std::string& prefix, int slot,
                int retryBudget) {
  std::string storedPrefix;
  if (const int rc = s3_stored_name(settings, slot, prefix, storedPrefix, "query"); rc != 0) return rc;
  SlotClient c = slotClient(settings, thread, slot, retryBudget);
  // Reported as an incomplete listing, so that a slot without a client is not taken for an empty
  // one.
  if (!c.client) return VAULT_RC_QUERY_INCOMPLETE;
  // One budget covers the whole listing: if the first page uses 2 of 5 repeats, 3 are left for all
  // later pages.
  int budget = retryBudget;
  // Allows two restarts after an unexpected empty page; the third such page ends the query as
  // incomplete.
  int emptyAllowance = 2;
  bool firstPage = true;
  std::string marker;
  uint64_t count = 0;
  // The listing may already hold entries of the caller's; a restart cuts back to this count and
  // leaves them in place.
  const uint64_t before = listing.count();
  while (true) {
    s3::ListObjectsResult page;
    s3::S3Error error;
    const int rc = requestWithRetries(
        settings, budget, error, "%s: Retryable error encountered in s3_query[%s] reason[%s] thread[%d]",
        prefix.c_str(), slot, thread,
        [&](s3::S3Error& e) { return c.client->ListObjects(c.bucket, storedPrefix, marker, kPageKeys, page, e); });
    if (rc != 0) {
      // A listing that stopped early is never taken for a short one.
      logMessage(nullptr, kLogError, "%s: Non-retryable error trying to query objects: %s: %s",
                 slotName(settings, slot), error.exceptionName.c_str(), error.message.c_str());
      return VAULT_RC_QUERY_INCOMPLETE;
    }
    logMessage(nullptr, kLogDebug, "COUNT=LOOP s3_query() retrieved = %ld bucket[%s] prefix[%s]",
               static_cast<long>(page.contents.size()), c.bucket.c_str(), prefix.c_str());
    // An empty first page simply means that nothing has the prefix. A later page is asked for only
    // after the service said more follows, so an empty one there contradicts it.
    if (page.contents.empty() && !firstPage) {
      if (emptyAllowance < 1) {
        logMessage(nullptr, kLogError,
                   "Query error: Unable to get valid data from cloud backend. 3 attempts failed to fetch all blocks "
                   "from cloud backend.");
        return VAULT_RC_QUERY_INCOMPLETE;
      }
      logMessage(nullptr, kLogWarning,
                 "Query error: Expected additional blocks but received empty array from cloud backend. bucket[%s] "
                 "prefix[%s] marker[%s]",
                 c.bucket.c_str(), prefix.c_str(), marker.c_str());
      // The listing starts over from the beginning, so what this query added must go first or it
      // would appear twice. With 10 entries from before and 1000 from page one, the listing is cut
      // back to 10, and marker and firstPage return to their starting values.
      vault_listing_truncate(listing, before);
      count = 0;
      marker.clear();
      firstPage = true;
      --emptyAllowance;
      continue;
    }
    // The marker stays as the service listed it.
    s3_listed_names(settings, slot, page.contents);
    if (addListedObjects(settings.config, slot, listing, prefix, page.contents, count) != 0) return -1;
    logMessage(nullptr, kLogDebug, "COUNT=NOW s3_query() count = %llu bucket[%s] remote[%s]",
               static_cast<unsigned long long>(count), c.bucket.c_str(), prefix.c_str());
    if (!page.isTruncated) break;
    // A page that says more follows but names no place to go on from
    // would be asked for again and again.
    if (page.nextMarker.empty() || page.nextMarker == marker) {
      logMessage(nullptr, kLogError, "%s: the listing of [%s] gave no place to continue from",
                 slotName(settings, slot), prefix.c_str());
      return VAULT_RC_QUERY_INCOMPLETE;
    }
    firstPage = false;
    // Set only after the checks above have shown it to be neither empty nor the marker just used,
    // so the next request moves on.
    marker = page.nextMarker;
  }
  logMessage(nullptr, kLogDebug, "COUNT=FINAL s3_query() count = %llu bucket[%s] remote[%s]",
             static_cast<unsigned long long>(count), c.bucket.c_str(), prefix.c_str());
  return 0;
}

}  // namespace vorn
