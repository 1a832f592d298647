/*
 * Sends one POST with libcurl and gives back either the whole reply or a libcurl error code.
 * rmgmt_portal_post makes the tries, and performOnce sets up a new easy handle for each, so
 * nothing of a failed transfer reaches the next. While a transfer runs, libcurl pulls a streamed
 * body through post_read_callback and pushes the reply through post_buffered_callback; either can
 * end it by its return value. The form helpers at the end build a body in memory and do not touch
 * the network.
 */
#include "scheduler/remote/portal_transport.h"

#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <thread>

#include "engine/foundation/system/curl_setup.h"
#include "platform/fs/file_handle.h"
#include "scheduler/service/service_log.h"
#include "scheduler/support/json_text.h"

namespace vorn::remote {

using service::printServiceLog;

// remaining starts as the size measured at open, which is also the length announced to the server,
// and counts down with each read. failed notes a read that fell short of it.
struct RmgrFileSource {
  platform::FileHandle file;
  uint64_t remaining = 0;
  bool failed = false;
};

namespace {

struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// The URL without its path: what a log line may name (the paths carry the
// agent id only, but a query could carry more).
std::string hostPart(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  return url.substr(0, url.find('/', start));
}

// libcurl's progress callback: non-zero ends the transfer.
int stopCallback(void* transport, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Calls stopped without testing it, because performOnce installs this callback only when the
  // function is set.
  const auto* t = static_cast<const RmgrTransport*>(transport);
  return t->stopped() ? 1 : 0;
}

// The pause between two tries, cut short by the stop. false when stopped.
bool pauseUnlessStopped(const RmgrTransport& t) {
  // Sleeps in steps of at most 100 ms, so a stop is noticed quickly even in a pause of 60000 ms.
  // The check after the loop catches a stop that came during the last step.
  const auto end = std::chrono::steady_clock::now() + t.retryPause;
  while (std::chrono::steady_clock::now() < end) {
    if (t.stopped && t.stopped()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(100),
                                                                              end - std::chrono::steady_clock::now()));
  }
  return !(t.stopped && t.stopped());
}

// One try on its own handle. libcurl keeps only pointers to body, source and sink, so all three
// have to live until curl_easy_perform returns.
int performOnce(const RmgrTransport& t, const std::string& url, const std::string& body, bool streamed,
                RmgrReplySink& sink, char* errorBuffer) {
  std::unique_ptr<CURL, CurlEasyDeleter> c(curl_easy_init());
  if (!c) return CURLE_FAILED_INIT;
  RmgrFileSource source;
  if (streamed) {
    if (source.file.open(body, platform::OpenMode::kRead) != 0 || !source.file.size(source.remaining))
      return CURLE_READ_ERROR;
    curl_easy_setopt(c.get(), CURLOPT_READFUNCTION, post_read_callback);
    curl_easy_setopt(c.get(), CURLOPT_READDATA, &source);
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(source.remaining));
  } else {
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  CurlTransport transport;
  transport.url = url;
  // The program folder's bundle, named whether it is there or not: a
  // missing bundle fails the post rather than trusting the system's store.
  transport.caFile = t.caFile;
  transport.connectTimeout = std::chrono::seconds(t.connectTimeoutSeconds);
  transport.timeout = std::chrono::seconds(t.timeoutSeconds);
  transport.errorBuffer = errorBuffer;
  if (const CURLcode rc = setCurlTransport(c.get(), transport); rc != CURLE_OK) return rc;
  // A POST without CURLOPT_POSTFIELDS makes libcurl ask the read callback for the body, which is
  // how the streamed case gets its bytes.
  curl_easy_setopt(c.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, post_buffered_callback);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &sink);
  if (t.stopped) {
    // libcurl does not call the progress function while NOPROGRESS has its default of 1.
    curl_easy_setopt(c.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c.get(), CURLOPT_XFERINFOFUNCTION, stopCallback);
    curl_easy_setopt(c.get(), CURLOPT_XFERINFODATA, &t);
  }
  if (t.debug) printServiceLog(service::kSvcPortalTrace, "rmgmt_portal_post: performing curl_easy_perform()\n");
  const int rc = curl_easy_perform(c.get());
  if (t.debug)
    printServiceLog(service::kSvcPortalTrace, "rmgmt_portal_post: returned from curl_easy_perform()  res=%d\n", rc);
  if (rc == CURLE_OK && source.failed) return CURLE_READ_ERROR;
  return rc;
}

}  // namespace

int rmgmt_portal_post(const RmgrTransport& transport, const std::string& url, const std::string& body,
                      bool streamed, std::string& reply) {
  reply.clear();
  if (url.rfind("https://", 0) != 0) {
    printServiceLog(service::kSvcError, "rmgmt_portal_post(ERROR): the portal address is not an HTTPS address\n");
    return CURLE_UNSUPPORTED_PROTOCOL;
  }
  CurlGlobal global;
  int rc = CURLE_FAILED_INIT;
  for (int attempt = 1; attempt <= kRmgrPostAttempts; ++attempt) {
    // Sink and error text are new for each try; otherwise the part of a reply received before a
    // failure would stand in front of the next one.
    RmgrReplySink sink;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    rc = performOnce(transport, url, body, streamed, sink, errorBuffer);
    if (rc == CURLE_OK) {
      reply = std::move(sink.text);
      return 0;
    }
    if (!curlTransient(rc)) break;
    if (attempt == kRmgrPostAttempts) {
      printServiceLog(service::kSvcPortalTrace, "rmgmt_portal_post(WARN): (libcurl %d [%s]) giving up.\n", rc,
                      errorBuffer);
      break;
    }
    // The minutes come from whole-number arithmetic: after the first of 2 tries, 1 * 90 / 60 logs
    // 1.
    printServiceLog(service::kSvcPortalTrace,
                    "rmgmt_portal_post(WARN): (libcurl %d [%s]) will keep retrying the portal operation for up to %lu "
                    "more minutes...\n",
                    rc, errorBuffer, static_cast<unsigned long>((kRmgrPostAttempts - attempt) * 90 / 60));
    // A stop leaves the loop with rc still holding the failed try's code, so the caller never
    // takes it for success.
    if (!pauseUnlessStopped(transport)) break;
  }
  printServiceLog(service::kSvcError, "rmgmt_portal_post(ERROR): cannot senddata to mgmt portal host[%s] because (%d) [%s]\n",
                  hostPart(url).c_str(), rc, curl_easy_strerror(static_cast<CURLcode>(rc)));
  return rc;
}

size_t post_buffered_callback(char* data, size_t size, size_t count, void* sink) {
  const size_t chunk = size * count;
  auto* s = static_cast<RmgrReplySink*>(sink);
  if (s == nullptr || s->capacity == 0) return chunk;
  // The >= keeps one byte for a terminator: with a capacity of 131068 the text can reach 131067
  // bytes.
  if (s->text.size() + chunk >= s->capacity) return 0;  // libcurl ends the transfer with a write error
  s->text.append(data, chunk);
  return chunk;
}

size_t post_read_callback(char* buffer, size_t size, size_t count, void* source) {
  auto* s = static_cast<RmgrFileSource*>(source);
  if (s->remaining == 0) return 0;
  // Never reads past the announced length, so a file that grew after it was opened is sent only up
  // to its first size.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(size * count, s->remaining));
  const int64_t got = s->file.read(buffer, want);
  if (got <= 0) {
    // The file ended before its size said: the transfer must not look whole.
    s->failed = true;
    return CURL_READFUNC_ABORT;
  }
  s->remaining -= static_cast<uint64_t>(got);
  return static_cast<size_t>(got);
}

// A value without hex goes in as it is, with no escaping, so one that may hold '&' or '=' needs
// hex.
bool appendFormField(std::string& body, size_t capacity, const char* name, std::string_view value, bool hex) {
  if (value.empty()) value = " ";
  std::string pair = body.empty() ? "" : "&";
  pair += name;
  pair += '=';
  pair += hex ? scheduler::hexEncode(value) : std::string(value);
  // The pair is built whole before it is measured. With a capacity of 8, "a=b" and then "&c=d"
  // make 7 bytes and fit; one byte more would be refused.
  if (body.size() + pair.size() >= capacity) return false;
  body += pair;
  return true;
}

bool appendFormFieldInt(std::string& body, size_t capacity, const char* name, int32_t value) {
  return appendFormField(body, capacity, name, std::to_string(value), false);
}

}  // namespace vorn::remote
