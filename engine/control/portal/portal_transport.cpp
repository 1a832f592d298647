// One portal request over libcurl: a POST or PATCH of a form, at most two
// attempts, and the portals disabled for the run after a certificate
// failure (in the run's portal writers' record, which the request holds).
//
// An https request always verifies the peer's certificate (against the
// program folder's CA bundle) and its host name, a PATCH as much as a POST:
// the form carries the installation's identity token. The form, the token
// and the login never reach a log line.
#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/foundation/system/curl_setup.h"
#include "engine/control/portal/portal_internal.h"
#include "engine/foundation/log/logger.h"

namespace vorn {

namespace {

using CurlHandle = std::unique_ptr<CURL, void (*)(CURL*)>;
using HeaderList = std::unique_ptr<curl_slist, void (*)(curl_slist*)>;

// The portal's reply is read and dropped: at most this much is kept, for no
// one reads it.
constexpr size_t kReplyCapacity = 131068;

size_t post_buffered_callback(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<std::string*>(user);
  const size_t bytes = size * count;
  if (reply->size() + bytes <= kReplyCapacity) reply->append(data, bytes);
  return bytes;
}

bool transient(CURLcode rc) { return curlTransient(rc) || rc == CURLE_SSL_CACERT_BADFILE; }

CURLcode attempt(const PostRequest& r, const PortalTimings& t, char* errorBuffer) {
  CurlHandle curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return CURLE_FAILED_INIT;
  CURL* c = curl.get();
  CurlTransport transport;
  transport.url = r.url;
  transport.protocols = r.https ? "https" : "http";
  transport.port = r.port;
  transport.caFile = r.caFile;
  transport.connectTimeout = t.connectTimeout;
  transport.timeout = t.transferTimeout;
  transport.errorBuffer = errorBuffer;
  if (const CURLcode rc = setCurlTransport(c, transport); rc != CURLE_OK) return rc;
  // No "Expect: 100-continue" pause before a large form.
  HeaderList headers(curl_slist_append(nullptr, "Expect:"), curl_slist_free_all);
  std::string reply;
  if (!r.user.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(c, CURLOPT_USERNAME, r.user.c_str());
    if (!r.password.empty()) curl_easy_setopt(c, CURLOPT_PASSWORD, r.password.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.form.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.form.size()));
  if (r.patch) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PATCH");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, post_buffered_callback);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  return curl_easy_perform(c);
}

bool skipped(const PostRequest& r) {
  if (r.portalIndex < 0 || r.portalIndex >= kPortalIndexes) return true;
  std::lock_guard guard(r.writers->transportLock);
  return r.https && !r.writers->enabled[static_cast<size_t>(r.portalIndex)];
}

void disableAfter(const PostRequest& r, CURLcode rc) {
  {
    std::lock_guard guard(r.writers->transportLock);
    bool& enabled = r.writers->enabled[static_cast<size_t>(r.portalIndex)];
    if (!enabled) return;
    enabled = false;
  }
  logMessage(nullptr, -kLogDebug, "http_post_or_patch(%d of %d): DISABLING because (%d==%s) pem[ %s ] host[ %s ]",
             r.portalIndex, kLegacyPortalIndex, static_cast<int>(rc),
             rc == CURLE_SSL_CACERT_BADFILE ? "CURLE_SSL_CACERT_BADFILE" : "CURLE_SSL_CACERT", r.caFile.c_str(),
             r.url.c_str());
  logMessage(nullptr, -kLogWarning,
             "Disabling web portal writing to %s, because cannot post[%d] to portal (port:%ld uses_https:%d), reason "
             "(%d) [%s] host[%s] pem[%s]",
             r.url.c_str(), r.slotIndex, r.port, r.https ? 1 : 0, static_cast<int>(rc), curl_easy_strerror(rc),
             r.url.c_str(), r.caFile.c_str());
}

}  // namespace

PortalTimings portal_timings(PortalWriters& writers) {
  std::lock_guard guard(writers.transportLock);
  return writers.timings;
}

void portal_set_timings(Settings& settings, const PortalTimings& timings) {
  PortalWriters& w = portalWriters(settings);
  std::lock_guard guard(w.transportLock);
  w.timings = timings;
}

bool portal_enabled(Settings& settings, int portalIndex) {
  if (portalIndex < 0 || portalIndex >= kPortalIndexes) return false;
  PortalWriters& w = portalWriters(settings);
  std::lock_guard guard(w.transportLock);
  return w.enabled[static_cast<size_t>(portalIndex)];
}

int http_post_or_patch(const PostRequest& r) {
  if (!r.https && (!r.user.empty() || !r.password.empty())) {
    logMessage(nullptr, -kLogWarning, "portal(%d): a login is never sent over plain HTTP; nothing was sent",
               r.portalIndex);
    return -1;
  }
  if (skipped(r)) {
    logMessage(nullptr, -kLogDebug, "http_post_or_patch(%d of %d): SKIPPING=1 (!secured:1 && use_https:%d) host[%s]",
               r.portalIndex, kLegacyPortalIndex, r.https ? 1 : 0, r.url.c_str());
    return -1;
  }
  const PortalTimings t = portal_timings(*r.writers);
  CURLcode rc = CURLE_OK;
  for (int tries = 1; tries <= 2; ++tries) {
    char errorBuffer[CURL_ERROR_SIZE] = {};
    rc = attempt(r, t, errorBuffer);
    if (!transient(rc) || tries == 2) break;
    if (r.debug)
      logMessage(nullptr, -kLogDebug,
                 "=+==+= portal(%d): (libcurl %d [%s]) will keep retrying the portal operation for up to %lu more "
                 "minutes...",
                 r.portalIndex, static_cast<int>(rc), errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc),
                 static_cast<unsigned long>((2 - tries) * t.transferTimeout.count() / 60));
    std::this_thread::sleep_for(t.retryPause);
  }
  if (rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE) {
    disableAfter(r, rc);
  } else if (rc != CURLE_OK) {
    logMessage(nullptr, -kLogWarning, "%s: cannot post[%d] to portal (port:%ld uses_https:%d) because (%d) [%s] host[%s]",
               r.url.c_str(), r.slotIndex, r.port, r.https ? 1 : 0, static_cast<int>(rc), curl_easy_strerror(rc),
               r.url.c_str());
  }
  return static_cast<int>(rc);
}

}  // namespace vorn
