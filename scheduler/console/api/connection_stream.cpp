/*
 * Sends a console reply over one connection, either as a chunked stream or as a file. A stream
 * needs startChunked first, then sendChunk as often as there is data, then endChunked once. The
 * stream methods add what they wrote to conn.bytesSent, and their result tells the caller whether
 * to go on.
 */
#include <cstdio>
#include <ctime>

#include "platform/fs/files.h"
#include "scheduler/console/api/dispatcher.h"
#include "scheduler/console/common/web_helpers.h"
#include "scheduler/console/server/web_internal.h"
#include "scheduler/console/server/web_reply.h"

namespace vorn::console {

bool ConnectionStream::startChunked(std::string_view contentType) {
  sent = true;
  conn.status = 200;
  const int64_t n = connPrintf(conn,
                               "HTTP/1.1 200 OK\r\nDate: %s\r\nContent-Type: %.*s\r\nCache-Control: no-store\r\n%s"
                               "Connection: %s\r\nTransfer-Encoding: chunked\r\n\r\n",
                               httpDate(std::time(nullptr)).c_str(), static_cast<int>(contentType.size()),
                               contentType.data(), kSecurityHeaders, connectionHeaderValue(conn));
  conn.bytesSent += n;
  return n > 0 && !conn.closed;
}

bool ConnectionStream::sendChunk(std::string_view data) {
  // An empty chunk would read as the stream's end mark, so nothing is written for it.
  if (data.empty()) return !conn.closed;
  char size[32];
  // The size goes out in hexadecimal: 255 bytes give "ff" and a line end, 4 characters, so the
  // full count expected below is 4 + 255 + 2 = 261.
  const int length = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  const int64_t n = connWrite(conn, size, static_cast<size_t>(length)) + connWrite(conn, data.data(), data.size()) +
                    connWrite(conn, "\r\n", 2);
  conn.bytesSent += n;
  return n == static_cast<int64_t>(length + data.size() + 2);
}

bool ConnectionStream::endChunked() {
  const int64_t n = connWrite(conn, "0\r\n\r\n", 5);
  conn.bytesSent += n;
  return n == 5;
}

bool ConnectionStream::sendFile(const std::string& path, std::string_view shownName) {
  const platform::FileInfo info = platform::statFollowingLinks(path);
  // A missing path or a folder is refused before sent is set, so no reply has begun.
  if (!info.exists || info.isDir) return false;
  sent = true;
  sendOpenedFile(conn, path, shownName, info);
  return conn.status == 200 || conn.status == 206;
}

}  // namespace vorn::console
