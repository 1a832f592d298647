// One request of a connection: the head read before its deadline, checked,
// and a valid request handed to the console's dispatcher; the body of a POST
// or PUT read before its own deadline and never past the body cap.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/result_codes.h"
#include "platform/fs/file_append.h"
#include "scheduler/console/server/console_request.h"
#include "scheduler/console/common/web_helpers.h"
#include "scheduler/console/server/web_internal.h"
#include "scheduler/service/service_log.h"

namespace vorn::console {

namespace {

// The pointer belongs to s and is good only while s lives unchanged. The substitute keeps log
// lines readable when no head was parsed.
const char* orNull(const std::string& s) { return s.empty() ? "null" : s.c_str(); }

// Length of the head including its blank line; 0 while incomplete, -1 when
// a control character stands in it.
int requestHeadLength(const char* data, int length) {
  bool bad = false;
  for (int i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    // Bytes from 0x80 up are let through, so UTF-8 text in a header does not count as a control
    // character.
    if (c < 0x80 && !std::isprint(c) && c != '\r' && c != '\n' && c != '\t') bad = true;
    // Both "\n\n" and "\n\r\n" end a head. In "GET / HTTP/1.0\r\n\r\n" the line feed at index 15
    // is followed by "\r\n", so the length is 15 + 3 = 18. Bytes after the blank line belong to
    // the body and are not examined.
    if (c == '\n' && i + 1 < length && data[i + 1] == '\n') return bad ? -1 : i + 2;
    if (c == '\n' && i + 2 < length && data[i + 1] == '\r' && data[i + 2] == '\n') return bad ? -1 : i + 3;
  }
  // A bad byte is reported even before the head is complete, so the reader stops at once.
  return bad ? -1 : 0;
}

// Gathers bytes until the head is complete and returns its length. 0 means that the buffer is full
// or the client closed, -1 a control character or a failed read; processNewConnection tells these
// apart by the connection's state. Body bytes that arrived with the head stay in the buffer behind
// it.
[[nodiscard]] int readRequestHead(WebServerConnection& conn) {
  const int size = static_cast<int>(conn.buffer.size());
  for (;;) {
    const int head = requestHeadLength(conn.buffer.data(), conn.dataLength);
    if (head != 0 || conn.dataLength >= size) return head;
    const int n = connRead(conn, conn.buffer.data() + conn.dataLength, size - conn.dataLength);
    if (n < 0) return -1;
    if (n == 0) return 0;
    conn.dataLength += n;
  }
}

// Cuts the text before the first delimiter off the cursor and skips the whole run of delimiters
// after it: "GET  /a HTTP/1.1" gives "GET" and leaves "/a HTTP/1.1". A leading delimiter gives an
// empty token, so a request line that starts with a blank has no method and is refused.
std::string takeToken(std::string_view& cursor, const char* delimiters) {
  const size_t end = cursor.find_first_of(delimiters);
  std::string token(cursor.substr(0, end));
  cursor = end == std::string_view::npos ? std::string_view() : cursor.substr(end);
  const size_t next = cursor.find_first_not_of(delimiters);
  cursor = next == std::string_view::npos ? std::string_view() : cursor.substr(next);
  return token;
}

bool parseRequestHead(WebServerConnection& conn, int headLength) {
  conn.method.clear();
  conn.uri.clear();
  conn.version.clear();
  conn.headers.clear();
  std::string_view head(conn.buffer.data(), static_cast<size_t>(headLength));
  // headLength is positive only when requestHeadLength found a line feed, so lineEnd is a real
  // position and lineEnd + 1 below does not wrap.
  const size_t lineEnd = head.find('\n');
  std::string_view line = head.substr(0, lineEnd);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  conn.method = takeToken(line, " ");
  conn.uri = takeToken(line, " ");
  // The rest of the line is taken whole: "GET /a b HTTP/1.1" gives the version "b HTTP/1.1", which
  // acceptRequest refuses.
  conn.version = std::string(line);
  head = head.substr(lineEnd + 1);
  while (!head.empty()) {
    const size_t end = head.find('\n');
    std::string_view h = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
    if (!h.empty() && h.back() == '\r') h.remove_suffix(1);
    if (h.empty()) break;
    const size_t colon = h.find(':');
    // One line without a name and colon makes the whole request fail.
    if (colon == std::string_view::npos || colon == 0) return false;
    // Lines past the cap are dropped, but never a Host line: it is checked.
    if (conn.headers.size() >= static_cast<size_t>(kMaxHeaders) && !iequalsAscii(h.substr(0, colon), "Host")) continue;
    std::string_view value = h.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    conn.headers.push_back({std::string(h.substr(0, colon)), std::string(value)});
  }
  return !conn.method.empty() && !conn.uri.empty();
}

// The comparison is exact, so "get" is not accepted.
bool isAcceptedMethod(const std::string& m) {
  static const char* const kMethods[] = {"GET", "POST", "HEAD", "CONNECT", "PUT", "DELETE", "OPTIONS", "PROPFIND"};
  for (const char* accepted : kMethods)
    if (m == accepted) return true;
  return false;
}

// The Content-Length header as a number: -1 without one, -2 when it is not
// a plain decimal number (or two of them disagree).
int64_t contentLengthOf(const WebServerConnection& conn) {
  int64_t length = -1;
  for (const Header& h : conn.headers) {
    if (!iequalsAscii(h.name, "Content-Length")) continue;
    // Eighteen digits are at most 999999999999999999, which fits in 64 bits, so stoll cannot
    // throw. A sign or a blank in the value also counts as malformed.
    if (h.value.empty() || h.value.size() > 18 || h.value.find_first_not_of("0123456789") != std::string::npos) return -2;
    const int64_t value = std::stoll(h.value);
    // Equal repeats pass; with two different lengths the end of the body would be ambiguous.
    if (length >= 0 && value != length) return -2;
    length = value;
  }
  return length;
}

// Writes one line per request, or nothing when access_log_file is not set. A status of -1 shows
// that no reply recorded one. Missing fields appear as a bare "-", without the quotes that a
// present referer or agent gets.
void writeAccessLog(WebServerConnection& conn) {
  const auto& file = conn.ctx->options[kAccessLogFile];
  if (!file) return;
  const time_t birth = static_cast<time_t>(conn.birth);
  std::tm local{};
  localtime_r(&birth, &local);
  char when[64];
  std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S %z", &local);
  const char* referer = findRequestHeader(conn, "Referer");
  const char* agent = findRequestHeader(conn, "User-Agent");
  char line[4096];
  std::snprintf(line, sizeof line, "%s - %s [%s] \"%s %s HTTP/%s\" %d %lld %s%s%s %s%s%s\n", conn.address.c_str(),
                conn.remoteUser.empty() ? "-" : conn.remoteUser.c_str(), when, conn.method.empty() ? "-" : conn.method.c_str(),
                conn.uri.empty() ? "-" : conn.uri.c_str(), conn.version.c_str(), conn.status,
                static_cast<long long>(conn.bytesSent), referer ? "\"" : "", referer ? referer : "-", referer ? "\"" : "",
                agent ? "\"" : "", agent ? agent : "-", agent ? "\"" : "");
  // Connections that share the context append one at a time, so their lines do not mix.
  std::lock_guard<std::mutex> guard(conn.ctx->accessLogLock);
  (void)platform::appendToFile(*file, line);  // a lost access log line does not fail the answer
}

// Runs for a request that acceptRequest has passed: it collects the body, asks the dispatcher, and
// turns the dispatcher's status and text into a reply.
void handleRequest(WebServerConnection& conn) {
  std::string body;
  const bool hasBody = conn.method == "POST" || conn.method == "PUT";
  if (hasBody && !getBodyData(conn, body)) return;
  if (!hasBody) {
    // For other methods nothing more is read; the dispatcher gets only what happened to arrive
    // together with the head.
    const int bodyBytes = conn.dataLength - conn.requestLength;
    body.assign(conn.buffer.data() + conn.requestLength, static_cast<size_t>(bodyBytes > 0 ? bodyBytes : 0));
  }
  std::string name = conn.uri.substr(1);
  // "/vornget?x=1" gives "vornget" and "/jobs.html" gives "jobs". The dispatcher still receives
  // the URI with its query.
  name = name.substr(0, name.find_first_of("?."));
  std::string reply;
  int status = 0;
  try {
    status = vorn_process_request(conn, conn.method, conn.uri.substr(1), reply, conn.address, body);
  } catch (...) {
    service::webServerDebugLog("TRAP-HANDLE-REQUEST-0", 1);
    status = platform::code(platform::Result::Exception);
  }
  // Must come before the reply is sent, so that the text stays below kReplyBufferSize.
  if (reply.size() >= kReplyBufferSize) reply.resize(kReplyBufferSize - 1);
  // Only these results are answered here. For another status, an empty 200 or the name "vornget"
  // nothing is sent, so a handler that ends that way has to write to the connection itself.
  if (status == kNotConsoleRequest) {
    if (iequalsAscii(conn.ctx->options[kEnableGenericFiles].value_or("no"), "yes"))
      serveGenericRequest(conn, body);
    else
      sendErrorReply(conn, 404, "Not Found", "%s", "File not found");
  } else if (status == 200 && !reply.empty() && name != "vornget")
    sendConsoleReply(conn, 200, "OK", reply);
  else if (status == 401)
    sendConsoleReply(conn, 401, "Unauthorized", reply);
}

// True when every Host line of the request names this computer (or there
// is none), checked before anything else is done for the request.
bool hostsNameThisComputer(const WebServerConnection& conn) {
  // All Host lines are tested, since a request can repeat the header with different names;
  // parseRequestHead keeps each of them even past its cap for this reason.
  for (const Header& h : conn.headers)
    if (iequalsAscii(h.name, "Host") && !hostNamesThisComputer(conn, h.value)) return false;
  return true;
}

// The checks of a head that was read whole; true when the request goes on
// to the dispatcher (each refusal has sent its reply).
bool acceptRequest(WebServerConnection& conn, int headLength) {
  // Holds everything read so far, with any body bytes behind the head, for the text of the 400
  // reply.
  const std::string received(conn.buffer.data(), static_cast<size_t>(conn.dataLength));
  // Parsing must stand first: it fills the method, URI and version that the later tests read, and
  // its success means that the URI has a first character. rfind with position 0 tests only for the
  // prefix.
  if (!parseRequestHead(conn, headLength) || !isAcceptedMethod(conn.method) || conn.version.rfind("HTTP/", 0) != 0 ||
      (conn.uri[0] != '/' && conn.uri != "*")) {
    service::printServiceLog(service::kSvcWarning, "REJECTING BAD-METHOD:      METHOD \"%s\" IP \"%s\" URL \"%s\"\n",
                             orNull(conn.method), conn.address.c_str(), orNull(conn.uri));
    sendErrorReply(conn, 400, "Bad Request", "Cannot parse HTTP request: [%.*s]", static_cast<int>(received.size()),
                   received.c_str());
    return false;
  }
  // "HTTP/1.1" becomes "1.1" from here on; writeAccessLog puts the prefix back.
  conn.version = conn.version.substr(5);
  if (conn.version != "1.0" && conn.version != "1.1") {
    service::printServiceLog(service::kSvcWarning,
                             "REJECTING UNEXPECTED-HTTP-VERSION-%s:      METHOD \"%s\" IP \"%s\" URL \"%s\"\n",
                             conn.version.c_str(), conn.method.c_str(), conn.address.c_str(), conn.uri.c_str());
    sendErrorReply(conn, 505, "HTTP version not supported", "%s", "");
    return false;
  }
  if (!hostsNameThisComputer(conn)) {
    // The check fails only when a Host line exists, so the lookup cannot return null here. It
    // shows the first such line, which need not be the one refused.
    service::printServiceLog(service::kSvcWarning, "REJECTING FOREIGN-HOST:      HOST \"%.200s\" IP \"%s\" URL \"%s\"\n",
                             findRequestHeader(conn, "Host"), conn.address.c_str(), conn.uri.c_str());
    sendErrorReply(conn, 421, "Misdirected Request", "%s", "This console answers only to the names of this computer");
    conn.mustClose = true;
    return false;
  }
  conn.contentLength = contentLengthOf(conn);
  // This has to be settled before handleRequest, because getBodyData treats every negative length
  // as a missing header.
  if (conn.contentLength == -2) {
    sendErrorReply(conn, 400, "Bad Request", "%s", "Bad Content-Length");
    return false;
  }
  return true;
}

}  // namespace

// Names compare without regard to case and the first match wins. The pointer leads into
// conn.headers and ends with the next change to them, so copy the text to keep it.
const char* findRequestHeader(const WebServerConnection& conn, std::string_view name) {
  for (const Header& h : conn.headers)
    if (iequalsAscii(h.name, name)) return h.value.c_str();
  return nullptr;
}

// Needs contentLength and requestLength already set. On false an error reply has been sent and the
// caller must not answer again; on true the body has exactly contentLength bytes.
bool getBodyData(WebServerConnection& conn, std::string& body) {
  if (conn.contentLength < 0) {
    sendErrorReply(conn, 411, "Length Required", "%s", "");
    return false;
  }
  // Decided from the header alone, before more of the body is read. The connection is then marked
  // to close, because the unread bytes would otherwise stand where a next request is expected.
  if (conn.contentLength > conn.ctx->maxBodySize) {
    service::printServiceLog(service::kSvcWarning, "REJECTING OVERSIZED-BODY (%lld bytes):      METHOD \"%s\" IP \"%s\" URL \"%s\"\n",
                             static_cast<long long>(conn.contentLength), conn.method.c_str(), conn.address.c_str(),
                             conn.uri.c_str());
    sendErrorReply(conn, 413, "Request Too Large", "%s", "");
    conn.mustClose = true;
    return false;
  }
  if (const char* expect = findRequestHeader(conn, "Expect")) {
    if (!iequalsAscii(expect, "100-continue")) {
      sendErrorReply(conn, 417, "Expectation Failed", "%s", "");
      return false;
    }
    // The client may hold its body back until it sees this line, so it has to go out before the
    // read loop.
    connPrintf(conn, "%s", "HTTP/1.1 100 Continue\r\n\r\n");
  }
  // The buffer can hold less or more than the body. With 300 bytes read and a head of 200, a
  // length of 500 takes 100 here and leaves 400 to the loop; a length of 60 takes just 60.
  const int64_t buffered = std::min<int64_t>(conn.dataLength - conn.requestLength, conn.contentLength);
  body.assign(conn.buffer.data() + conn.requestLength, static_cast<size_t>(buffered));
  conn.consumedContent = buffered;
  // One deadline for the whole request, counted from when the worker took
  // it: a client that sends its body a byte at a time gains nothing by it.
  conn.deadline = conn.taken + conn.ctx->requestTimeout;
  std::vector<char> chunk(64 * 1024);
  while (conn.consumedContent < conn.contentLength) {
    // Bounded by what is missing, so no read goes past the end of the body.
    const int64_t want = std::min<int64_t>(static_cast<int64_t>(chunk.size()), conn.contentLength - conn.consumedContent);
    const int n = connRead(conn, chunk.data(), static_cast<int>(want));
    if (n < 1) {
      service::printServiceLog(service::kSvcError,
                               "FAILED-1(get_body_data) content_len=%lld consumed_content=%lld to_read=%d nread=%d\n",
                               static_cast<long long>(conn.contentLength), static_cast<long long>(conn.consumedContent),
                               static_cast<int>(want), n);
      break;
    }
    body.append(chunk.data(), static_cast<size_t>(n));
    conn.consumedContent += n;
  }
  // A body cut short by a close, an error or the deadline is refused whole; the dispatcher never
  // sees part of one.
  if (conn.consumedContent != conn.contentLength) {
    sendErrorReply(conn, 577, "Internal Server Error", "%s", "");
    return false;
  }
  return true;
}

// Handles one request from reset to access log. After a failed TLS handshake it only resets the
// state and returns, with no reply and no access log line. leave is only ever set to true, so the
// caller must give it its first value.
void processNewConnection(WebServerConnection& conn, bool tlsFailed, bool& leave) {
  if (tlsFailed)
    service::printServiceLog(service::kSvcWarning, "Ignoring non-SSL (or bad SSL) connection from IP %s\n",
                             conn.address.c_str());
  // The connection object may carry values of an earlier request. Clearing them first keeps an old
  // method, user or status out of this request's log lines and reply.
  conn.method.clear();
  conn.uri.clear();
  conn.version.clear();
  conn.headers.clear();
  conn.remoteUser.clear();
  conn.pathInfo.clear();
  conn.queryString.clear();
  conn.contentLength = -1;
  conn.consumedContent = 0;
  conn.bytesSent = 0;
  conn.status = -1;
  conn.dataLength = 0;
  conn.requestLength = 0;
  conn.mustClose = false;
  if (tlsFailed) return;
  // The head shares the handshake's deadline (fillRecord): however the
  // client spaces its bytes, both end within the head timeout.
  const int head = readRequestHead(conn);
  // A result of 0 means two things: with the buffer full the head is too large, with room left the
  // client has closed, which is handled further down.
  if (head == 0 && conn.dataLength == static_cast<int>(conn.buffer.size())) {
    service::printServiceLog(service::kSvcWarning, "REJECTING OVERFLOW-ATTEMPT:      METHOD \"%s\" IP \"%s\" URL \"%s\"\n",
                             orNull(conn.method), conn.address.c_str(), orNull(conn.uri));
    sendErrorReply(conn, 413, "Request Too Large", "%s", "");
    conn.mustClose = true;
  } else if (head < 0 && !conn.closed && conn.dataLength > 0 && Clock::now() < conn.deadline) {
    // A result of -1 also covers failed reads. The conditions above leave a connection that is
    // still open, has sent something and is within its deadline, so a reply can still reach the
    // client.
    sendErrorReply(conn, 400, "Bad Request", "%s", "Control character in the request head");
    conn.mustClose = true;
  } else if (head <= 0) {
    service::printServiceLog(service::kSvcInfo, "CLIENT-CLOSED:  length: %d    METHOD \"%s\" IP \"%s\" URL \"%s\"\n", head,
                             orNull(conn.method), conn.address.c_str(), orNull(conn.uri));
    conn.mustClose = true;
  } else {
    // handleRequest and getBodyData find the start of the body by this offset, so it must be set
    // before either runs.
    conn.requestLength = head;
    if (acceptRequest(conn, head)) {
      conn.birth = static_cast<int64_t>(std::time(nullptr));
      try {
        handleRequest(conn);
      } catch (...) {
        // Ends the exception here, so the access log line below is still written.
        service::webServerDebugLog("TRAP-PROCESS-NEW-REQUEST-a", 1);
      }
    }
  }
  // Refused and abandoned requests are logged as well, not only those that reached the dispatcher.
  writeAccessLog(conn);
  conn.remoteUser.clear();
  // Tested after the answer, so a stop of the server does not cut off the request in hand.
  if (serverStopping(*conn.ctx)) leave = true;
}

}  // namespace vorn::console
