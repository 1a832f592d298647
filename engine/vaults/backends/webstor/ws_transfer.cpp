// The transfer pipeline shared by every webstor request: set-up of the
// libcurl handle, URL, headers and signature, the status line and headers of
// the reply, the routing of its body, and the completion that turns a failed
// transfer into an exception.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <charconv>
#include <new>

#include "engine/foundation/log/logger.h"
#include "engine/foundation/system/curl_setup.h"
#include "engine/foundation/text/text.h"
#include "engine/vaults/backends/webstor/ws_internal.h"

namespace vorn::webstor {

namespace {

// The result is a view into s, so it is valid only as long as the text behind it. Text of nothing
// but blanks gives an empty view.
std::string_view trimmed(std::string_view s) {
  const char* blanks = " \t\r\n";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// Header names are matched without regard to case, as HTTP defines them.
bool headerValue(std::string_view line, std::string_view name, std::string_view& value) {
  // The length test comes first because the colon is looked up at name.size(). The colon right
  // after the name keeps "Date" from matching a longer name that begins with it.
  if (line.size() <= name.size() || line[name.size()] != ':' ||
      !iequalsAscii(line.substr(0, name.size()), name))
    return false;
  value = trimmed(line.substr(name.size() + 1));
  return true;
}

// By the status code alone: the reason phrase is free text (some services
// send it in capitals).
int32_t kindOfStatus(std::string_view status) {
  // A status shorter than three characters, or an empty one, matches no code below and ends as
  // ReplyHttpFailure.
  std::string_view code = status.substr(0, 3);
  // A fourth character other than a blank means the number is longer than three digits: "200 OK"
  // and "200" pass, "2000" does not.
  if (status.size() > 3 && status[3] != ' ') return ReplyHttpFailure;
  if (code == "200" || code == "204") return ReplySuccess;
  if (code == "404") return ReplyNotFound;
  for (const char* text : {"301", "400", "403", "409", "500", "503"})
    if (code == text) return ReplyHttpError;
  return ReplyHttpFailure;
}

// Called again after the status line, Content-Length and Content-Type, since the headers may come
// in any order. A refusal's body is parsed only when it is declared as XML; an unknown length (-1)
// counts as a body. Otherwise the sink stays as it was, which is Discard at the start.
void chooseBodySink(WsRequest& r) {
  if (r.reply.kind == ReplySuccess)
    r.sink = r.isXmlReply() ? BodySink::Xml : BodySink::Binary;
  else if (r.reply.contentLength != 0 && r.reply.contentType.find("application/xml") != std::string::npos)
    r.sink = BodySink::Xml;
}

void readHeaderLine(WsRequest& r, std::string_view line) {
  // libcurl hands over each header line with its line ending, which is dropped here.
  line = trimmed(line);
  std::string_view value;
  if (startsWith(line, "HTTP")) {
    size_t blank = line.find(' ');
    // "HTTP/1.1 503 Slow Down" leaves "503 Slow Down", the form that kindOfStatus and statusNumber
    // expect.
    r.reply.statusText = blank == std::string_view::npos ? std::string() : std::string(trimmed(line.substr(blank)));
    r.reply.kind = kindOfStatus(r.reply.statusText);
    chooseBodySink(r);
  } else if (headerValue(line, "ETag", value)) {
    // Quotes are removed only as a pair; a value without both is kept as it came.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    r.reply.eTag = value;
  } else if (headerValue(line, "Date", value)) {
    r.reply.date = value;
  } else if (headerValue(line, "x-amz-id-2", value)) {
    r.reply.amzId2 = value;
  } else if (headerValue(line, "x-amz-request-id", value)) {
    r.reply.requestId = value;
  } else if (headerValue(line, "Content-Length", value)) {
    int64_t n = -1;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The whole value must be a number: "12a", an empty value and "-5" are all refused. The
    // exception is caught in headerCallback and ends the transfer.
    if (ec != std::errc() || end != value.data() + value.size() || n < 0)
      throw WsException("The reply's Content-Length is not a number.");
    r.reply.contentLength = n;
    chooseBodySink(r);
  } else if (headerValue(line, "Content-Type", value)) {
    r.reply.contentType = value;
    chooseBodySink(r);
  }
}

// Inside a callback: turns what was thrown into the request's pending error.
void recordCallbackError(Request& r) {
  // The rethrow needs an exception in flight, so this may be called only from a catch block.
  // Nothing may leave a callback as an exception, because the frames above it belong to libcurl,
  // which is C code.
  try {
    throw;
  } catch (const std::bad_alloc&) {
    r.outOfMemory = true;
  } catch (const std::exception& e) {
    recordError(r, e.what());
  } catch (...) {
    recordError(r, "Unexpected error.");
  }
}

size_t headerCallback(char* data, size_t size, size_t count, void* user) {
  auto& r = *static_cast<WsRequest*>(user);
  try {
    r.touch();
    readHeaderLine(r, std::string_view(data, size * count));
    return size * count;
  } catch (...) {
    recordCallbackError(r);
    // A count other than the one offered makes libcurl stop with CURLE_WRITE_ERROR; performRequest
    // then throws the error recorded here.
    return 0;
  }
}

size_t bodyCallback(char* data, size_t size, size_t count, void* user) {
  auto& r = *static_cast<WsRequest*>(user);
  size_t n = size * count;
  try {
    r.touch();
    // feedXml has already recorded the reason when it fails, so returning 0 is enough to stop the
    // transfer.
    if (r.sink == BodySink::Xml) return feedXml(r, data, n) ? n : 0;
    if (r.sink == BodySink::Discard) return n;
    // An undeclared length is -1 inside the reply but 0 for the loader, as WsGetResponseLoader
    // promises.
    int64_t hint = r.reply.contentLength < 0 ? 0 : r.reply.contentLength;
    // Capped at n, so a loader that reports too much can neither inflate the byte count nor upset
    // libcurl.
    size_t taken = std::min(r.onResponseBody(data, n, hint), n);
    r.reply.loadedContentLength += static_cast<int64_t>(taken);
    // bodyCut makes performRequest fail the request, since libcurl's own write error is not turned
    // into a message by setCurlError.
    if (taken < n) r.bodyCut = r.reply.isTruncated = true;
    return taken;
  } catch (...) {
    recordCallbackError(r);
    return 0;
  }
}

size_t uploadCallback(char* buffer, size_t size, size_t count, void* user) {
  auto& r = *static_cast<WsRequest*>(user);
  try {
    r.touch();
    return std::min(r.onRequestBody(buffer, size * count), size * count);
  } catch (...) {
    recordCallbackError(r);
    // 0 would mean a regular end of the body here, so a failure needs the abort value.
    return CURL_READFUNC_ABORT;
  }
}

void addHeaderLine(WsRequest& r, const std::string& name, const std::string& value) {
  std::string line = name + ": " + value;
  if (value.empty()) line = name + ":";  // sends no header of that name
  // The append copies the line. When it fails, the list built so far is untouched and still owned
  // by r.
  curl_slist* grown = curl_slist_append(r.headers.get(), line.c_str());
  if (!grown) throw std::bad_alloc();
  // Appending to an existing list returns the same head, so only the first line has a pointer to
  // store.
  if (!r.headers) r.headers.reset(grown);
}

void setCurlError(WsRequest& r, CURLcode rc) {
  // A write error means one of our callbacks refused data. The reason is then in pendingError,
  // outOfMemory or bodyCut, and a text from libcurl would only hide it.
  if (rc == CURLE_OK || rc == CURLE_WRITE_ERROR) return;
  if (rc == CURLE_OUT_OF_MEMORY) {
    r.outOfMemory = true;
    return;
  }
  // An abort with nothing recorded did not come from a failed upload callback, for instance when
  // the stop flag was raised, and gets libcurl's own text below.
  if (rc == CURLE_ABORTED_BY_CALLBACK && (r.pendingError || r.outOfMemory)) return;
  r.errorText[r.errorSize - 1] = '\0';
  // The error buffer usually says more than the general text for the code, but libcurl may leave
  // it empty.
  r.pendingError = std::make_unique<WsException>("%s.", r.errorText[0] ? r.errorText : curl_easy_strerror(rc));
}

}  // namespace

WsException::WsException(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // Longer messages are cut to 511 characters. The fixed buffer lets the exception be built and
  // copied without allocating.
  std::vsnprintf(message_, sizeof message_, format, ap);
  va_end(ap);
}

void recordError(Request& r, const char* text) {
  // Runs inside libcurl callbacks, so a failed allocation becomes a flag instead of an exception.
  // A later error replaces an earlier one.
  try {
    r.pendingError = std::make_unique<WsException>("%s", text);
  } catch (const std::bad_alloc&) {
    r.outOfMemory = true;
  }
}

WsRequest::WsRequest() { initSaxHandler(sax); }
WsRequest::~WsRequest() = default;

void WsRequest::setCurlOptions(CURL* c) {
  // The request itself is the callbacks' user pointer, so it must not move or be destroyed before
  // the transfer ends.
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, headerCallback);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, uploadCallback);
  curl_easy_setopt(c, CURLOPT_READDATA, this);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, bodyCallback);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
}

void prepareRequest(ConnectionState& c, WsRequest& r, const std::string& bucket, const std::string* key,
                    const std::string& query, const char* contentType, const std::string& payloadHash) {
  CURL* h = c.curl.get();
  std::string path = c.baseUrl.substr(c.baseUrl.find('/', c.baseUrl.find("//") + 2)) + bucket;
  // The key with its slashes kept, encoded as the signature's canonical
  // path; the path goes out exactly so.
  if (key) path += "/" + uriEncode(*key, true);
  // The URL is joined from the very path that is signed below, so the two cannot differ.
  r.reply.url = c.baseUrl.substr(0, c.baseUrl.find('/', c.baseUrl.find("//") + 2)) + path;
  if (!query.empty()) r.reply.url += "?" + query;

  // Also clears the method, upload size and callback pointers of the previous request, whose
  // object may be gone by now.
  curl_easy_reset(h);  // keeps the connection cache
  CurlTransport transport;
  transport.url = r.reply.url;
  transport.protocols = c.isHttps ? "https" : "http";
  // Over HTTPS the peer's certificate and name are always checked.
  transport.caFile = c.caFile;
  transport.connectTimeout = std::chrono::milliseconds(c.connectTimeoutMs);
  transport.timeout = std::chrono::milliseconds(c.timeoutMs);
  transport.errorBuffer = c.errorText;
  transport.stop = c.stop;
  if (const CURLcode rc = setCurlTransport(h, transport); rc != CURLE_OK)
    throw WsException("The transfer could not be set up: %s", curl_easy_strerror(rc));
  // libcurl counts in bytes per second: a cap of 512 KiB becomes 524288.
  if (c.uploadSpeedCapKiB > 0)
    curl_easy_setopt(h, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(c.uploadSpeedCapKiB) * 1024);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 5L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 5L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 0L);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  // Otherwise libcurl would fold "/../" and "/./" inside a key, and the path sent would no longer
  // be the one signed.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);

  // Read once, since the header and the signature must carry the same time.
  std::string amzDate = amzDateNow();
  // Without a region, requests are signed for the default one.
  std::string_view region = c.region.empty() ? std::string_view("us-east-1") : std::string_view(c.region);
  // The fields are views, so path, query, amzDate and the other strings must stay unchanged until
  // the signature is made. The values follow the order of SignInput's members.
  SignInput in{r.verb(), path, query, c.hostHeader, payloadHash, amzDate, region, c.accessKeyId, c.secretAccessKey};
  if (contentType) addHeaderLine(r, "Content-Type", contentType);
  // Sent explicitly so that it is exactly the text that was signed.
  addHeaderLine(r, "Host", c.hostHeader);
  addHeaderLine(r, "x-amz-date", amzDate);
  addHeaderLine(r, "x-amz-content-sha256", payloadHash);
  addHeaderLine(r, "Authorization", signatureV4Authorization(in));
  // The empty values take out headers libcurl might add by itself. Without Expect, an upload does
  // not wait for an interim reply before sending its body.
  addHeaderLine(r, "Accept", "");
  addHeaderLine(r, "Expect", "");
  addHeaderLine(r, "Transfer-Encoding", "");
  // libcurl keeps the pointer and does not copy the list; r owns it and so must outlive the
  // transfer.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, r.headers.get());

  r.curl = h;
  r.errorText = c.errorText;
  r.errorSize = sizeof c.errorText;
  // Keeps an earlier request's text from being reported for this one.
  r.errorText[0] = '\0';
  r.sessionTouch = c.sessionTouch;
  // Comes last because the reset above would undo it, and because the methods it runs choose the
  // verb and the callbacks.
  r.setCurlOptions(h);
}

namespace {

// The status number of a reply's status text ("503 Slow Down"); 0 without one.
int statusNumber(const std::string& statusText) {
  int n = 0;
  auto [end, ec] = std::from_chars(statusText.data(), statusText.data() + std::min<size_t>(3, statusText.size()), n);
  // All three characters must be digits that were read: "503 Slow Down" gives 503, while "50"
  // stops after two and gives 0.
  return ec == std::errc() && end == statusText.data() + 3 ? n : 0;
}

void noteReplyError(ConnectionState& c, const WsReply& reply) {
  c.lastError = WsReplyError{};
  if (reply.kind == ReplySuccess) return;
  c.lastError.httpStatus = statusNumber(reply.statusText);
  c.lastError.code = reply.errorCode;
  c.lastError.message = reply.errorMessage;
  c.lastError.serverDate = reply.date;
}

}  // namespace

void performRequest(ConnectionState& c, WsRequest& r) {
  // Cleared before the transfer, so a request that throws below leaves no error of an earlier one
  // behind.
  c.lastError = WsReplyError{};
  CURLcode rc = curl_easy_perform(c.curl.get());
  if (rc != CURLE_OK)
    logMessage(nullptr, kLogDebug, "Connection error[libCurl: %d] [%s]: %s", static_cast<int>(rc),
               r.reply.url.c_str(), curl_easy_strerror(rc));
  setCurlError(r, rc);
  // Covers a loader that stopped early without throwing; an error already recorded is the more
  // exact cause and stays.
  if (r.bodyCut && !r.pendingError) recordError(r, "The reply's body was not taken whole.");
  bool clean = !r.outOfMemory && !r.pendingError;
  // The document is closed only after a clean transfer. After a broken one the parser would
  // complain about the missing rest and replace the real cause.
  if (r.parser && clean) (void)finishXml(r);  // a parse error is recorded in r and read just below
  r.parser.reset();
  // A successful listing must come with a whole document.
  if (clean && !r.pendingError && r.isXmlReply() && r.reply.kind == ReplySuccess && !r.sawRoot)
    recordError(r, "Cannot parse the response.");
  // Checked first, so that running out of memory leaves as std::bad_alloc even when a message was
  // recorded too.
  if (r.outOfMemory) throw std::bad_alloc();
  // Thrown as a copy, because the original belongs to r, which is destroyed while the exception
  // travels up.
  if (r.pendingError) throw WsException(*r.pendingError);
  noteReplyError(c, r.reply);
}

namespace {

// A refusal that the same request will meet again: no access (401, 403) or
// no such bucket (404; a missing key is answered before this).
bool cannotSucceed(const WsReply& reply) {
  // Both the status and the error code are checked, so a NoSuchBucket or AccessDenied in the body
  // counts under another status as well.
  const int status = statusNumber(reply.statusText);
  return status == 401 || status == 403 || status == 404 || reply.errorCode == "NoSuchBucket" ||
         reply.errorCode == "AccessDenied";
}

}  // namespace

int classifyReply(const WsReply& reply) {
  // Runs before the switch, so a 403 gives VAULT_RC_FAILED whatever its kind, while a 503 goes on
  // and gives VAULT_RC_RETRY. The reply about a bucket already owned is let through, because the
  // switch counts it as done.
  if (reply.kind != ReplySuccess && cannotSucceed(reply) &&
      reply.errorMessage != "Your previous request to create the named bucket succeeded and you already own it.") {
    logMessage(nullptr, kLogDebug, "Non-retryable S3 reply [%s] [%s] [%s]", reply.statusText.c_str(),
               reply.errorCode.c_str(), reply.errorMessage.c_str());
    return platform::VAULT_RC_FAILED;
  }
  switch (reply.kind) {
    case ReplySuccess:
      return 0;
    case ReplyFailureWithDetails:
      if (reply.errorMessage ==
          "Your previous request to create the named bucket succeeded and you already own it.") {
        logMessage(nullptr, kLogDebug, "S3_RESPONSE_STATUS_FAILURE_WITH_DETAILS [%s]", reply.errorMessage.c_str());
        return 0;
      }
      // The branches differ only in what they log; both lead to VAULT_RC_RETRY.
      if (reply.errorMessage == "We encountered an internal error. Please try again." ||
          reply.errorMessage ==
              "The request signature we calculated does not match the signature you provided. Check your "
              "Google secret key and signing method.")
        logMessage(nullptr, kLogDebug, "Retriable S3_RESPONSE_STATUS_FAILURE_WITH_DETAILS [%s]",
                   reply.errorMessage.c_str());
      else
        logMessage(nullptr, kLogDebug, "S3_RESPONSE_STATUS_FAILURE_WITH_DETAILS [%s]", reply.errorMessage.c_str());
      return platform::VAULT_RC_RETRY;
    case ReplyUnexpected:
      logMessage(nullptr, kLogDebug, "S3_RESPONSE_STATUS_UNEXPECTED encountered");
      return platform::VAULT_RC_RETRY;
    case ReplyNotFound:
      logMessage(nullptr, kLogDebug, "S3_RESPONSE_STATUS_HTTP_RESOURSE_NOT_FOUND encountered");
      return platform::VAULT_RC_RETRY;
    case ReplyHttpFailure:
    case ReplyHttpError:
      logMessage(nullptr, kLogDebug, "Retriable S3_RESPONSE_STATUS_HTTP_FAILURE encountered");
      return platform::VAULT_RC_RETRY;
    default:
      logMessage(nullptr, kLogDebug, "S3_UNKNOWN_RESPONSE encountered");
      return platform::VAULT_RC_RETRY;
  }
}

// The throwing counterpart of classifyReply, used by the bucket operations. performRequest has
// filled lastError by then, so callers can still read the status and code after the exception.
void checkReply(const WsReply& reply) {
  switch (reply.kind) {
    case ReplySuccess:
      return;
    case ReplyFailureWithDetails:
      // Creating a bucket the caller already owns is success, which lets createBucket be repeated.
      if (reply.errorMessage ==
          "Your previous request to create the named bucket succeeded and you already own it.")
        return;
      logMessage(nullptr, kLogError, "S3_RESPONSE_STATUS_FAILURE_WITH_DETAILS [%s]", reply.errorMessage.c_str());
      throw WsException("%s (Code='%s', RequestId='%s').", reply.errorMessage.c_str(), reply.errorCode.c_str(),
                        reply.requestId.c_str());
    case ReplyNotFound:
      logMessage(nullptr, kLogError, "S3_RESPONSE_STATUS_HTTP_RESOURSE_NOT_FOUND encountered");
      throw WsException("HTTP resource not found: %s.", reply.url.c_str());
    case ReplyUnexpected:
      logMessage(nullptr, kLogError, "S3_RESPONSE_STATUS_UNEXPECTED encountered");
      throw WsException("Unexpected error.");
    case ReplyHttpFailure:
    case ReplyHttpError:
      logMessage(nullptr, kLogError, "S3_RESPONSE_STATUS_HTTP_FAILURE encountered");
      throw WsException("%s.", reply.statusText.c_str());
    default:
      // A reply the client cannot place is never taken for success.
      logMessage(nullptr, kLogError, "S3_UNKNOWN_RESPONSE encountered");
      throw WsException("Unexpected error.");
  }
}

void raiseOperationError(const char* operation, const std::string& object) {
  try {
    // Rethrows the exception being handled to learn its type, so this must be called from a catch
    // block, as the operations do.
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    // The text of e is copied into the new exception's own buffer, so nothing refers to the old
    // one afterwards.
    throw WsException("The '%s' operation for '%s' failed. %s", operation, object.c_str(), e.what());
  } catch (...) {
    throw WsException("The '%s' operation for '%s' failed. %s", operation, object.c_str(), "Unexpected error.");
  }
}

}  // namespace vorn::webstor
