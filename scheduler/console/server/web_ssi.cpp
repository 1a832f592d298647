// Server-side includes: "#include" of files inside the document root and
// "#echo" of a few page variables. "#exec" would run a command line taken
// from a file's content, so it is refused and reported, never run.
#include <ctime>

#include "engine/foundation/config/paths.h"
#include "platform/fs/files.h"
#include "scheduler/console/common/web_helpers.h"
#include "scheduler/console/server/web_internal.h"

namespace vorn::console {

namespace {

// The page itself is level 0 and each include adds one, so levels 0 to 10 are copied and level 11
// is reported. Without this limit a file that includes itself would recurse until the stack ran
// out.
constexpr int kMaxIncludeLevel = 10;
// 8 << 20 is 8,388,608 bytes. It is passed as the limit for SSI pages and plain included files
// alike, because both are held whole in memory.
constexpr uint64_t kMaxSsiFile = uint64_t{8} << 20;

// The value of a directive's attribute: name="value".
bool attribute(std::string_view directive, std::string_view name, std::string& value) {
  // The leading blank makes the name match as a whole word: "file" is not found inside "myfile=".
  // It also means the directive passed in must still have the blank after its command.
  const std::string key = " " + std::string(name) + "=\"";
  const size_t at = directive.find(key);
  if (at == std::string_view::npos) return false;
  const size_t end = directive.find('"', at + key.size());
  if (end == std::string_view::npos) return false;
  value = std::string(directive.substr(at + key.size(), end - at - key.size()));
  return true;
}

std::string echoValue(const WebServerConnection& conn, const std::string& path, const std::string& name) {
  const time_t now = std::time(nullptr);
  char text[64];
  std::tm tm{};
  if (name == "DATE_LOCAL" && localtime_r(&now, &tm) && std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm))
    return text;
  if (name == "DATE_GMT") return httpDate(now);
  // When the path has no slash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole
  // path is returned.
  if (name == "DOCUMENT_NAME") return path.substr(path.find_last_of('/') + 1);
  if (name == "DOCUMENT_URI") return conn.uri;
  if (name == "LAST_MODIFIED") return httpDate(platform::statFollowingLinks(path).mtimeSec);
  return "(none)";
}

// Declared ahead because the calls form a ring: copySsiFile runs a directive, which may include a
// file, which may be copied by copySsiFile again.
void copySsiFile(WebServerConnection& conn, const std::string& path, int level);

// The file an include names, inside the document root: virtual= from the
// root, file= from the including file's folder.
void includeFile(WebServerConnection& conn, const std::string& including, std::string_view directive, int level) {
  std::string name, target;
  if (attribute(directive, "virtual", name)) {
    // mapUriToPath takes absolute paths only, hence the added slash. It fills target before it
    // judges it, so a refusal has to clear target for the check below.
    if (!mapUriToPath(conn, name.empty() || name[0] != '/' ? "/" + name : name, target)) target.clear();
  } else if (attribute(directive, "file", name)) {
    const std::string root = canonicalPath(conn.ctx->options[kDocumentRoot].value_or("."));
    // The name is made canonical before folderHolds compares it, so ".." steps and links are
    // already resolved when the root is checked.
    target = name.empty() || name[0] == '/' ? "" : canonicalPath(platform::parentOf(including) + "/" + name);
    if (!target.empty() && !folderHolds(root, target)) target.clear();
  } else {
    reportError(&conn, "Bad SSI #include: [%.*s]", static_cast<int>(directive.size()), directive.data());
    return;
  }
  if (target.empty()) {
    reportError(&conn, "SSI #include outside the document root refused: [%s]", name.c_str());
    return;
  }
  if (matchGlob(conn.ctx->options[kSsiPattern].value_or(""), target) > 0) {
    copySsiFile(conn, target, level + 1);
    return;
  }
  std::string bytes;
  if (!platform::readWholeFile(target, bytes, kMaxSsiFile).ok()) {
    reportError(&conn, "Cannot open SSI #include: [%s]", name.c_str());
    return;
  }
  conn.bytesSent += connWrite(conn, bytes.data(), bytes.size());
}

void runDirective(WebServerConnection& conn, const std::string& path, std::string_view tag, int level) {
  // The tag runs from "<!--#" through "-->", so <!--#echo var="DATE_GMT"--> leaves the directive
  // echo var="DATE_GMT" after both cuts.
  std::string_view directive = tag.substr(5);  // after "<!--#"
  if (directive.size() >= 3 && directive.substr(directive.size() - 3) == "-->") directive.remove_suffix(3);
  if (directive.rfind("include", 0) == 0) {
    includeFile(conn, path, directive.substr(7), level);
  } else if (directive.rfind("echo", 0) == 0) {
    std::string name;
    if (attribute(directive.substr(4), "var", name)) {
      // DOCUMENT_URI comes from the request, so the value is escaped before it enters the HTML
      // page.
      const std::string value = htmlEscape(echoValue(conn, path, name));
      conn.bytesSent += connWrite(conn, value.data(), value.size());
    }
  } else if (directive.rfind("exec", 0) == 0) {
    reportError(&conn, "SSI #exec is refused: [%.*s]", static_cast<int>(directive.size()), directive.data());
  } else {
    reportError(&conn, "%s: unknown SSI command: \"%.*s\"", path.c_str(), static_cast<int>(directive.size()),
                directive.data());
  }
}

void copySsiFile(WebServerConnection& conn, const std::string& path, int level) {
  if (level > kMaxIncludeLevel) {
    reportError(&conn, "SSI #include level is too deep (%s)", path.c_str());
    return;
  }
  std::string text;
  if (!platform::readWholeFile(path, text, kMaxSsiFile).ok()) {
    reportError(&conn, "Cannot open SSI file (%s)", path.c_str());
    return;
  }
  size_t done = 0;
  // done marks the end of what has been sent or run. In "ab<!--#x-->cd" at is 2 and end is 8: "ab"
  // is sent, the 9-byte tag is run, done becomes 11, and the write after the loop sends "cd".
  for (size_t at = text.find("<!--#"); at != std::string::npos; at = text.find("<!--#", done)) {
    const size_t end = text.find("-->", at);
    // A directive that is never closed is not run; it goes out as plain text with the rest of the
    // file.
    if (end == std::string::npos) break;
    conn.bytesSent += connWrite(conn, text.data() + done, at - done);
    runDirective(conn, path, std::string_view(text).substr(at, end + 3 - at), level);
    done = end + 3;
  }
  conn.bytesSent += connWrite(conn, text.data() + done, text.size() - done);
}

}  // namespace

void serveSsiFile(WebServerConnection& conn, const std::string& path) {
  // The length is unknown until the directives have run, so no Content-Length is sent and the
  // closing of the connection marks the end of the page.
  conn.mustClose = true;
  conn.status = 200;
  connPrintf(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n%sConnection: %s\r\n\r\n", kSecurityHeaders,
             connectionHeaderValue(conn));
  if (conn.method != "HEAD") copySsiFile(conn, path, 0);
}

}  // namespace vorn::console
