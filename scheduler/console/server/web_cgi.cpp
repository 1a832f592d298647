// CGI: a script inside the configured cgi_folder runs with an argument
// vector (its interpreter from cgi_interpreter or its "#!" line, never a
// shell), the CGI environment alone, the request body on its input, a time
// limit (the request timeout) and a cap on its output. Without cgi_folder no
// script runs.
#include <cstdlib>
#include <sstream>

#include "engine/foundation/config/paths.h"
#include "platform/fs/files.h"
#include "platform/process/spawn_pipes.h"
#include "scheduler/console/common/web_helpers.h"
#include "scheduler/console/server/web_internal.h"

namespace vorn::console {

namespace {

// 16 MiB, 16777216 bytes. The output is held in memory until the script has ended, so this also
// bounds what one request can take up.
constexpr uint64_t kCgiOutputCap = uint64_t{16} << 20;

// Blanks of every kind part the words, and there is no quoting: "/usr/bin/env perl\r" gives
// "/usr/bin/env" and "perl", so the CR of a CRLF script does not stick to the last word.
std::vector<std::string> splitWords(const std::string& text) {
  std::istringstream words(text);
  std::vector<std::string> out;
  for (std::string w; words >> w;) out.push_back(w);
  return out;
}

// The program and its arguments: the interpreter (option or "#!" line), then
// the script.
std::vector<std::string> cgiArguments(const WebServerContext& ctx, const std::string& script) {
  std::vector<std::string> argv;
  // The configured interpreter goes in as one argument, blanks included, and takes precedence over
  // the "#!" line, which is then not even read.
  if (ctx.options[kCgiInterpreter]) {
    argv.push_back(*ctx.options[kCgiInterpreter]);
  } else {
    std::string head;
    (void)platform::readWholeFile(script, head, uint64_t{1} << 20);  // unread: no #! line, the script runs itself
    // Without a newline the length wraps to a huge number and substr takes the rest of the text. A
    // bare "#!" yields no words, so the script becomes argv[0] itself.
    if (head.rfind("#!", 0) == 0) argv = splitWords(head.substr(2, head.find('\n') - 2));
  }
  argv.push_back(script);
  return argv;
}

std::vector<std::string> cgiEnvironment(const WebServerConnection& conn, const std::string& script) {
  const WebServerContext& ctx = *conn.ctx;
  // The script's own URI: the request's path without the path info after it.
  std::string uriPath = conn.uri.substr(0, conn.uri.find('?'));
  const std::string decodedPath = decodeUrlText(uriPath, false);
  // With path info "/x/y", the URI "/cgi/a.pl/x/y?q=1" gives the script name "/cgi/a.pl". The
  // comparison needs the decoded path, as the URI may spell the same characters with escapes; if
  // the tail does not match, the undecoded path stays.
  if (!conn.pathInfo.empty() && decodedPath.size() >= conn.pathInfo.size() &&
      decodedPath.compare(decodedPath.size() - conn.pathInfo.size(), std::string::npos, conn.pathInfo) == 0)
    uriPath = decodedPath.substr(0, decodedPath.size() - conn.pathInfo.size());
  // Options that are not set become empty values, so these names are present for every script.
  // REDIRECT_STATUS is there for php-cgi, which may refuse to run without it.
  std::vector<std::string> env = {
      "SERVER_NAME=" + ctx.options[kAuthenticationDomain].value_or(""),
      "SERVER_ROOT=" + ctx.options[kDocumentRoot].value_or(""),
      "DOCUMENT_ROOT=" + ctx.options[kDocumentRoot].value_or(""),
      "GATEWAY_INTERFACE=CGI/1.1",
      "SERVER_PROTOCOL=HTTP/1.1",
      "REDIRECT_STATUS=200",
      "SERVER_PORT=" + std::to_string(socketPort(conn.client.local)),
      "REQUEST_METHOD=" + conn.method,
      "REMOTE_ADDR=" + conn.address,
      "REMOTE_PORT=" + std::to_string(conn.remotePort),
      "REQUEST_URI=" + conn.uri,
      "SCRIPT_NAME=" + uriPath,
      "SCRIPT_FILENAME=" + script,
      "PATH_TRANSLATED=" + script,
      std::string("HTTPS=") + (conn.ssl ? "on" : "off"),
  };
  if (const char* type = findRequestHeader(conn, "Content-Type")) env.push_back(std::string("CONTENT_TYPE=") + type);
  if (!conn.queryString.empty()) env.push_back("QUERY_STRING=" + conn.queryString);
  if (!conn.pathInfo.empty()) env.push_back("PATH_INFO=" + conn.pathInfo);
  if (const char* length = findRequestHeader(conn, "Content-Length"))
    env.push_back(std::string("CONTENT_LENGTH=") + length);
  // The one value taken over from the server's own environment; a script that starts other
  // programs by name needs it.
  const char* path = std::getenv("PATH");
  env.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
  if (!conn.remoteUser.empty()) {
    env.push_back("REMOTE_USER=" + conn.remoteUser);
    env.push_back("AUTH_TYPE=Digest");
  }
  // "User-Agent" becomes HTTP_USER_AGENT. Authorization is left out, so the script learns the user
  // from REMOTE_USER but does not see the login data.
  for (const Header& h : conn.headers) {
    if (iequalsAscii(h.name, "Authorization")) continue;
    std::string name = "HTTP_";
    for (char c : h.name) name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    env.push_back(name + "=" + h.value);
  }
  // The configured entries come last and are added as written, so each has to be in NAME=value
  // form already.
  for (std::string& entry : commaList(ctx.options[kCgiEnvironment].value_or(""))) env.push_back(std::move(entry));
  return env;
}

// Sends the script's output: its head turned into a status line and header
// lines, then its body.
void sendCgiOutput(WebServerConnection& conn, const std::string& output) {
  size_t end = output.find("\r\n\r\n");
  size_t bodyAt = end == std::string::npos ? std::string::npos : end + 4;
  // The earlier of the two blank-line forms ends the head: in "A: b\n\nx\r\n\r\n" it ends at 4 and
  // the body starts at 6. Otherwise a blank line within the body would be taken for the end of the
  // head.
  const size_t lf = output.find("\n\n");
  if (lf != std::string::npos && (end == std::string::npos || lf < end)) {
    end = lf;
    bodyAt = lf + 2;
  }
  if (end == std::string::npos) {
    sendErrorReply(conn, 500, "Internal Server Error", "CGI program sent malformed HTTP headers: [%.*s]",
                   static_cast<int>(std::min<size_t>(output.size(), 200)), output.c_str());
    return;
  }
  std::istringstream lines(output.substr(0, end));
  std::string line, headers, reason = "OK";
  int status = 200;
  bool located = false, statusSet = false;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    const std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    // A value of blanks alone finds npos here and is erased whole.
    value.erase(0, value.find_first_not_of(" \t"));
    if (iequalsAscii(name, "Status")) {
      status = std::atoi(value.c_str());
      // "404 Not Found" gives status 404 and the reason "Not Found"; a bare "404" leaves the
      // reason empty.
      const size_t text = value.find_first_not_of("0123456789 ");
      reason = text == std::string::npos ? "" : value.substr(text);
      statusSet = true;
      continue;
    }
    // The reply carries its own Connection line, and a second one could contradict it.
    if (iequalsAscii(name, "Connection")) continue;
    if (iequalsAscii(name, "Location")) located = true;
    headers += name + ": " + value + "\r\n";
  }
  // A Location without a Status is a redirect; a script that sends "Status: 301 Moved" along with
  // it keeps its 301.
  if (!statusSet && located) {
    status = 302;
    reason = "Found";
  }
  // Also catches a Status without a leading number, which atoi turns into 0.
  if (status < 100 || status > 999) status = 500;
  conn.status = status;
  // No length is added for the body, so the close of the connection is what marks its end.
  conn.mustClose = true;
  connPrintf(conn, "HTTP/1.1 %d %s\r\n%s%sConnection: close\r\n\r\n", status, reason.c_str(), headers.c_str(),
             kSecurityHeaders);
  // Written directly, since formatted text would stop at a zero byte and at the size of the reply
  // buffer.
  conn.bytesSent += connWrite(conn, output.data() + bodyAt, output.size() - bodyAt);
}

}  // namespace

void runCgiRequest(WebServerConnection& conn, const std::string& script, const std::string& body) {
  // An unset folder, or one without a canonical path, leaves the root empty and every script is
  // refused. Both sides are compared in canonical form, so that two spellings of one path do not
  // differ.
  const auto& folder = conn.ctx->options[kCgiFolder];
  const std::string cgiRoot = folder ? canonicalPath(*folder) : "";
  if (cgiRoot.empty() || !folderHolds(cgiRoot, canonicalPath(script))) {
    sendErrorReply(conn, 403, "Forbidden", "%s", "CGI is not enabled for this path");
    return;
  }
  platform::PipedRun run;
  run.argv = cgiArguments(*conn.ctx, script);
  run.environment = cgiEnvironment(conn, script);
  run.workingFolder = platform::parentOf(script);
  if (conn.method == "POST") run.input = body;
  run.outputCap = kCgiOutputCap;
  // Counted from here, so the time spent on reading the request is not taken off the script's.
  run.deadline = Clock::now() + conn.ctx->requestTimeout;
  platform::PipedResult result;
  // Nothing has been sent to the client while the script runs, so each failure can still be
  // answered with a status of its own. Output cut short by the time limit or the cap is dropped,
  // not sent in part.
  if (platform::runPiped(run, result) != 0) {
    reportError(&conn, "%s: cannot start %s", "spawn_process", script.c_str());
    sendErrorReply(conn, 500, "Internal Server Error", "%s", "The CGI program cannot be started");
  } else if (result.timedOut) {
    reportError(&conn, "CGI program %s did not end within its time limit", script.c_str());
    sendErrorReply(conn, 504, "Gateway Timeout", "%s", "The CGI program did not end in time");
  } else if (result.overCap) {
    reportError(&conn, "CGI program %s wrote more than %llu bytes", script.c_str(),
                static_cast<unsigned long long>(kCgiOutputCap));
    sendErrorReply(conn, 500, "Internal Server Error", "%s", "The CGI program wrote too much");
  } else {
    sendCgiOutput(conn, result.output);
  }
}

}  // namespace vorn::console
