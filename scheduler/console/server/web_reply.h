// The file replies of the server, for the console's static files and the
// generic handling of the document root.
#pragma once
#include <string>
#include <string_view>

#include "platform/fs/files.h"

namespace vorn::console {

struct WebServerConnection;
struct WebServerContext;

// The content type of a path: extra_mime_types first, then the built-in table.
std::string mimeTypeForPath(const WebServerContext& ctx, std::string_view path);

// Sends the file (whole, or the range of a "Range" header) with its date,
// entity tag and type; HEAD sends the head alone. An empty request name
// (or the licence texts) leaves out the Cache-Control line.
void sendOpenedFile(WebServerConnection& conn, const std::string& path, std::string_view requestName,
                    const platform::FileInfo& info);

// The entity tag of a file: its modification time and size.
std::string fileEntityTag(const platform::FileInfo& info);

}  // namespace vorn::console
