// Every reply the server and the console send: the console's plain-text
// reply, the head of a streamed reply, a file with its validators and byte
// range, and the server's error reply.
//
// The console's pages are served from the same origin as its API: no reply
// allows other origins, and every reply carries a content-security policy
// and forbids content sniffing.
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "platform/fs/file_handle.h"
#include "platform/fs/files.h"
#include "scheduler/console/common/web_helpers.h"
#include "scheduler/console/server/web_internal.h"
#include "scheduler/console/server/web_reply.h"

namespace vorn::console {

// Each line ends with its own CRLF, so the text can be placed by a bare %s in front of another
// header line.
const char* const kSecurityHeaders =
    "Content-Security-Policy: default-src 'self'; frame-ancestors 'none'; form-action 'self'\r\n"
    "X-Content-Type-Options: nosniff\r\n";

namespace {

// The dot belongs to the extension: it keeps "x.tgz" from matching ".gz". The first matching row
// wins.
const struct {
  const char* extension;
  const char* type;
} kMimeTypes[] = {
    {".html", "text/html"}, {".htm", "text/html"}, {".shtm", "text/html"}, {".shtml", "text/html"},
    {".css", "text/css"}, {".js", "application/x-javascript"}, {".ico", "image/x-icon"}, {".gif", "image/gif"},
    {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".png", "image/png"}, {".svg", "image/svg+xml"},
    {".txt", "text/plain"}, {".torrent", "application/x-bittorrent"}, {".wav", "audio/x-wav"},
    {".mp3", "audio/x-mp3"}, {".mid", "audio/mid"}, {".m3u", "audio/x-mpegurl"}, {".ram", "audio/x-pn-realaudio"},
    {".xml", "text/xml"}, {".json", "text/json"}, {".xslt", "application/xml"}, {".ra", "audio/x-pn-realaudio"},
    {".doc", "application/msword"}, {".exe", "application/octet-stream"}, {".zip", "application/x-zip-compressed"},
    {".xls", "application/excel"}, {".tgz", "application/x-tar-gz"}, {".tar", "application/x-tar"},
    {".gz", "application/x-gunzip"}, {".arj", "application/x-arj-compressed"}, {".rar", "application/x-arj-compressed"},
    {".rtf", "application/rtf"}, {".pdf", "application/pdf"}, {".swf", "application/x-shockwave-flash"},
    {".mpg", "video/mpeg"}, {".webm", "video/webm"}, {".mpeg", "video/mpeg"}, {".mp4", "video/mp4"},
    {".m4v", "video/x-m4v"}, {".asf", "video/x-ms-asf"}, {".avi", "video/x-msvideo"}, {".bmp", "image/bmp"},
    {".woff", "application/x-font-woff"}, {".woff2", "application/x-font-woff2"},
};

// The text must be longer than the ending, which also keeps the subtraction from wrapping below
// zero. A path that is nothing but ".html" therefore does not match.
bool endsWithNoCase(std::string_view text, std::string_view end) {
  return text.size() > end.size() && iequalsAscii(text.substr(text.size() - end.size()), end);
}

// The low 32 bits of the modification time in hexadecimal, a dot, and the size in decimal, inside
// the quotes: time 1700000000 and size 1024 give "6553f100.1024".
std::string entityTag(const platform::FileInfo& info) {
  char tag[64];
  std::snprintf(tag, sizeof tag, "\"%lx.%lld\"", static_cast<unsigned long>(info.mtimeSec & 0xffffffff),
                static_cast<long long>(info.size));
  return tag;
}

// The byte range of a "Range: bytes=first-[last]" header, clamped to the
// file; false without one, or for a range that does not lie in the file.
bool byteRange(const char* header, int64_t size, int64_t& first, int64_t& length, bool& unsatisfiable) {
  unsatisfiable = false;
  long long a = -1, b = -1;
  // A suffix range such as "bytes=-500" scans as a = -500 and returns false with unsatisfiable
  // unset, so the whole file is sent with status 200.
  if (!header || std::sscanf(header, "bytes=%lld-%lld", &a, &b) < 1 || a < 0) return false;
  // In an empty file even "bytes=0-" ends here, since no first byte exists.
  if (a >= size || (b >= 0 && b < a)) {
    unsatisfiable = true;
    return false;
  }
  first = a;
  // With a size of 1000, "bytes=100-199" gives length 100, "bytes=100-" gives 900, and
  // "bytes=900-5000" is cut at byte 999 and gives 100.
  length = (b >= 0 && b < size ? b : size - 1) - a + 1;
  return true;
}

}  // namespace

// extra_mime_types is read as ".ext=type" entries parted by commas, for example
// ".log=text/plain,.md=text/markdown". The first match wins, an entry without '=' is passed over,
// and blanks are not trimmed. The option is parsed anew on each call.
std::string mimeTypeForPath(const WebServerContext& ctx, std::string_view path) {
  const std::string extra = ctx.options[kExtraMimeTypes].value_or("");
  size_t start = 0;
  while (start < extra.size()) {
    size_t comma = extra.find(',', start);
    if (comma == std::string::npos) comma = extra.size();
    const std::string entry = extra.substr(start, comma - start);
    start = comma + 1;
    const size_t eq = entry.find('=');
    if (eq != std::string::npos && endsWithNoCase(path, entry.substr(0, eq))) return entry.substr(eq + 1);
  }
  for (const auto& row : kMimeTypes)
    if (endsWithNoCase(path, row.extension)) return row.type;
  return "text/plain";
}

void sendConsoleReply(WebServerConnection& conn, int status, const char* reason, std::string_view body) {
  conn.status = status;
  std::string text;
  // These statuses carry no body by the rules of HTTP, so their text stays empty and
  // Content-Length is 0.
  if (status >= 200 && status != 204 && status != 304) {
    // A longer body is cut before the line feed is added, and Content-Length is taken from the
    // finished text, so the two agree.
    text.assign(body.substr(0, 163834));
    text += '\n';
  }
  const int64_t head = connPrintf(conn,
                                  "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n"
                                  "Cache-Control: no-cache, no-store, must-revalidate\r\n%sConnection: %s\r\n\r\n",
                                  status, reason, text.size(), kSecurityHeaders, connectionHeaderValue(conn));
  // Head and body both count here, whereas sendErrorReply and sendOpenedFile add only the body to
  // bytesSent.
  conn.bytesSent += head + connWrite(conn, text.data(), text.size());
}

// Sends the head alone. As the transfer is chunked, the caller must go on with framed chunks and
// the closing zero-length chunk, or the client cannot tell where the reply ends.
int sendChunkedHeader(WebServerConnection& conn) {
  conn.status = 200;
  connPrintf(conn,
             "HTTP/1.1 %d OK\r\nDate: %s\r\nContent-Type: multipart/form-data\r\nCache-Control: no-store\r\n%s"
             "Connection: %s\r\nTransfer-Encoding: chunked\r\n\r\n",
             200, httpDate(std::time(nullptr)).c_str(), kSecurityHeaders, connectionHeaderValue(conn));
  return 1;
}

// format is a printf format: text that comes from a request belongs in the arguments, behind "%s",
// or its percent signs would be read as conversions.
void sendErrorReply(WebServerConnection& conn, int status, const char* reason, const char* format, ...) {
  conn.status = status;
  std::string body;
  if (status >= 200 && status != 204 && status != 304) {
    char message[32767];
    va_list args;
    va_start(args, format);
    // Longer text is cut to fit the buffer. Status 404 with "Not Found" and "File not found" gives
    // a body of 20 + 1 + 14 = 35 bytes.
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    body = "Error " + std::to_string(status) + ": " + reason + "\n" + message;
  }
  connPrintf(conn, "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n%sConnection: %s\r\n\r\n", status,
             reason, body.size(), kSecurityHeaders, connectionHeaderValue(conn));
  conn.bytesSent += connWrite(conn, body.data(), body.size());
}

// info must describe the file at path: the length, the range limits and the entity tag come from
// it, not from the opened file.
void sendOpenedFile(WebServerConnection& conn, const std::string& path, std::string_view requestName,
                    const platform::FileInfo& info) {
  platform::FileHandle file;
  if (info.isDir || file.open(path, platform::OpenMode::kRead) != 0) {
    sendErrorReply(conn, 500, "Internal Server Error", "fopen(%s): %s", path.c_str(), "cannot be opened");
    return;
  }
  const std::string type = mimeTypeForPath(*conn.ctx, path);
  int64_t first = 0, length = static_cast<int64_t>(info.size);
  bool unsatisfiable = false;
  std::string rangeLine;
  int status = 200;
  const char* reason = "OK";
  // length goes in twice, by value as the file size and by reference as the result, so writing the
  // result does not disturb the size. When the call returns false, first and length keep the whole
  // file.
  if (byteRange(findRequestHeader(conn, "Range"), length, first, length, unsatisfiable)) {
    status = 206;
    reason = "Partial Content";
    rangeLine = "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(first + length - 1) + "/" +
                std::to_string(info.size) + "\r\n";
  } else if (unsatisfiable) {
    conn.status = 416;
    connPrintf(conn, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */%llu\r\nContent-Length: 0\r\n%sConnection: %s\r\n\r\n",
               static_cast<unsigned long long>(info.size), kSecurityHeaders, connectionHeaderValue(conn));
    return;
  }
  // A true value adds the line that forbids caching; it does not allow it.
  const bool cached = !requestName.empty() && !startsWithNoCase("LICENSE.TXT", requestName) &&
                      !startsWithNoCase("LEGAL.TXT", requestName);
  conn.status = status;
  // rangeLine comes last and brings its own CRLF when it is set; the final "\r\n" is the blank
  // line that ends the head in either case.
  connPrintf(conn,
             "HTTP/1.1 %d %s\r\nDate: %s\r\nLast-Modified: %s\r\nEtag: %s\r\nContent-Type: %s\r\nContent-Length: %lld\r\n"
             "%s%sConnection: %s\r\nAccept-Ranges: bytes\r\n%s\r\n",
             status, reason, httpDate(std::time(nullptr)).c_str(), httpDate(info.mtimeSec).c_str(),
             entityTag(info).c_str(), type.c_str(), static_cast<long long>(length),
             cached ? "Cache-Control: no-cache, no-store, must-revalidate\r\n" : "", kSecurityHeaders,
             connectionHeaderValue(conn), rangeLine.c_str());
  // Content-Length has still told the size that a GET would bring.
  if (conn.method == "HEAD") return;
  if (!file.seek(static_cast<uint64_t>(first))) return;
  // The file passes through one 1 MiB buffer, so its size does not decide the memory used: 2.5 MiB
  // takes reads of 1, 1 and 0.5 MiB.
  std::vector<char> chunk(1 << 20);
  while (length > 0 && !conn.closed) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(chunk.size())));
    const int64_t got = file.read(chunk.data(), want);
    // The file may have become shorter since info was taken; the loop then ends with fewer bytes
    // than announced.
    if (got <= 0) break;
    const int64_t sent = connWrite(conn, chunk.data(), static_cast<size_t>(got));
    conn.bytesSent += sent;
    if (sent < got) break;
    length -= got;
  }
}

// Gives code outside this file the same tag that the Etag line carries, so that the two can be
// compared.
std::string fileEntityTag(const platform::FileInfo& info) { return entityTag(info); }

}  // namespace vorn::console
