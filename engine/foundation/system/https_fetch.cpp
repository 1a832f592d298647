#include "engine/foundation/system/https_fetch.h"

#include <curl/curl.h>

#include <memory>

namespace vorn {

namespace {

struct Sink {
  std::string* body;
  size_t maxBytes;
};

size_t appendCapped(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (sink->body->size() + n > sink->maxBytes) return 0;  // aborts the transfer
  sink->body->append(data, n);
  return n;
}

int abandonCheck(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<const std::function<bool()>*>(user))() ? 1 : 0;
}

}  // namespace

CurlGlobal::CurlGlobal() : rc(curl_global_init(CURL_GLOBAL_ALL)) {}

CurlGlobal::~CurlGlobal() {
  if (rc == CURLE_OK) curl_global_cleanup();
}

namespace {

using CurlHandle = std::unique_ptr<CURL, void (*)(CURL*)>;

// The options every request of this file shares: HTTPS only, the peer
// verified unless a pinned key identifies it, bounded in time.
void setCommonOptions(CURL* c, const HttpsFetch& request) {
  bool pinned = !request.pinnedPublicKey.empty();
  bool verify = request.verifyChain || !pinned;
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  if (request.port > 0) curl_easy_setopt(c, CURLOPT_PORT, request.port);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (request.abandon) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, abandonCheck);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::function<bool()>*>(&request.abandon));
  } else {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, request.connectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, request.timeoutSeconds);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  if (!request.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.caFile.c_str());
  if (pinned) curl_easy_setopt(c, CURLOPT_PINNEDPUBLICKEY, request.pinnedPublicKey.c_str());
}

}  // namespace

int httpsGet(const HttpsFetch& request, std::string& body) {
  body.clear();
  CurlGlobal global;
  if (global.rc != CURLE_OK) return global.rc;
  CurlHandle curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return CURLE_FAILED_INIT;
  Sink sink{&body, request.maxBytes};
  CURL* c = curl.get();
  setCommonOptions(c, request);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendCapped);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_OK && request.requireStatus200 && status != 200) rc = CURLE_HTTP_RETURNED_ERROR;
  if (rc != CURLE_OK) body.clear();
  return rc;
}

int httpsHead(const HttpsFetch& request, HttpsHead& head) {
  head = HttpsHead{};
  CurlGlobal global;
  if (global.rc != CURLE_OK) return global.rc;
  CurlHandle curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return CURLE_FAILED_INIT;
  CURL* c = curl.get();
  setCommonOptions(c, request);
  curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_FILETIME, 1L);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return rc;
  curl_off_t fileTime = -1, length = -1;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &head.status);
  curl_easy_getinfo(c, CURLINFO_FILETIME_T, &fileTime);
  curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  head.fileTime = fileTime;
  head.contentLength = length;
  return 0;
}

bool curlTransient(int code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return true;
    default:
      return false;
  }
}

}  // namespace vorn
