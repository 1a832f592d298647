/*
 * Fetches a page body or just its header facts over HTTPS, as blocking calls. Both kinds of
 * request hold libcurl's global state, open a handle of their own and take the shared options from
 * one place, which hands the peer check and time limits to the common transport set-up. A body is
 * collected through a size-capped callback and is handed over only after full success. The caller
 * may also supply a function that is polled during the transfer and can end it.
 */
#include "engine/foundation/system/https_fetch.h"

#include <curl/curl.h>

#include <memory>
#include <string>

namespace vorn {

namespace {

struct Sink {
  std::string* body;
  size_t maxBytes;
};

size_t appendCapped(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  // A return other than the byte count makes libcurl fail with CURLE_WRITE_ERROR. With 32000 bytes
  // held and a limit of 32767, a chunk of 1000 is refused whole; reaching the limit exactly is
  // allowed.
  if (sink->body->size() + n > sink->maxBytes) return 0;  // aborts the transfer
  sink->body->append(data, n);
  return n;
}

int abandonCheck(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<const std::function<bool()>*>(user))() ? 1 : 0;
}

using CurlHandle = std::unique_ptr<CURL, void (*)(CURL*)>;

// The options every request of this file shares: HTTPS only, the peer
// verified unless a pinned key identifies it, bounded in time.
CURLcode setCommonOptions(CURL* c, const HttpsFetch& request, char* errorBuffer = nullptr) {
  CurlTransport transport;
  transport.errorBuffer = errorBuffer;
  transport.url = request.url;
  transport.port = request.port;
  transport.caFile = request.caFile;
  transport.pinnedPublicKey = request.pinnedPublicKey;
  transport.verifyChain = request.verifyChain;
  transport.connectTimeout = std::chrono::seconds(request.connectTimeoutSeconds);
  transport.timeout = std::chrono::seconds(request.timeoutSeconds);
  // Nothing may be sent on a handle whose transport was only partly set, so both callers stop on
  // this result.
  if (const CURLcode rc = setCurlTransport(c, transport); rc != CURLE_OK) return rc;
  if (!request.abandon) return curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, abandonCheck);
  // libcurl keeps only the address, so the request must stay alive and in place until the transfer
  // has ended.
  return curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::function<bool()>*>(&request.abandon));
}

}  // namespace

bool curlCertificateFailure(int code) {
  return code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_ISSUER_ERROR ||
         code == CURLE_SSL_PINNEDPUBKEYNOTMATCH;
}

int httpsGet(const HttpsFetch& request, std::string& body, std::string* failure) {
  body.clear();
  if (failure != nullptr) failure->clear();
  // Declared before the handle so that it is destroyed after it: the handle must be closed while
  // the global state still exists.
  CurlGlobal global;
  if (global.rc != CURLE_OK) return global.rc;
  CurlHandle curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return CURLE_FAILED_INIT;
  Sink sink{&body, request.maxBytes};
  CURL* c = curl.get();
  char words[CURL_ERROR_SIZE] = "";
  if (const CURLcode rc = setCommonOptions(c, request, words); rc != CURLE_OK) return rc;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendCapped);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // libcurl counts a 404 with a page as a completed transfer, so the status is turned into an
  // error here when the caller asked for 200.
  if (rc == CURLE_OK && request.requireStatus200 && status != 200) rc = CURLE_HTTP_RETURNED_ERROR;
  if (rc == CURLE_OK) return 0;
  // A failed transfer may have delivered part of the body, which must not pass for a reply.
  body.clear();
  // The buffer holds libcurl's detailed text if it wrote one; a refused status leaves it empty,
  // and the general text of the code is used.
  if (failure != nullptr) {
    *failure = words[0] != '\0' ? words : curl_easy_strerror(rc);
    long verified = 0;
    if (curlCertificateFailure(rc) && curl_easy_getinfo(c, CURLINFO_SSL_VERIFYRESULT, &verified) == CURLE_OK &&
        verified != 0)
      *failure += " (verify result " + std::to_string(verified) + ")";
  }
  return rc;
}

int httpsHead(const HttpsFetch& request, HttpsHead& head) {
  // Reset first, so a failed call leaves no values from an earlier one.
  head = HttpsHead{};
  CurlGlobal global;
  if (global.rc != CURLE_OK) return global.rc;
  CurlHandle curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return CURLE_FAILED_INIT;
  CURL* c = curl.get();
  if (const CURLcode rc = setCommonOptions(c, request); rc != CURLE_OK) return rc;
  curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  // Without this option libcurl does not work out the document's time and reports -1.
  curl_easy_setopt(c, CURLOPT_FILETIME, 1L);
  const CURLcode rc = curl_easy_perform(c);
  // Only the transfer is judged here: a 404 still returns 0, and the caller has to look at
  // head.status.
  if (rc != CURLE_OK) return rc;
  // The _T queries write a curl_off_t, so the values go through locals of that type; -1 stands for
  // not known.
  curl_off_t fileTime = -1, length = -1;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &head.status);
  curl_easy_getinfo(c, CURLINFO_FILETIME_T, &fileTime);
  curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  head.fileTime = fileTime;
  head.contentLength = length;
  return 0;
}

}  // namespace vorn
