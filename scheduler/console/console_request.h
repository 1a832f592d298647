// The hand-off from the server to the console: every request that the
// server accepted (head read and checked, the body of a POST or PUT read
// whole) goes to vorn_process_request, and nothing else of the server knows
// what the console serves.
#pragma once
#include <string>
#include <string_view>

namespace vorn::console {

struct WebServerConnection;

constexpr int kNotConsoleRequest = -404;

// The console's dispatcher. uri is the request's URI without its leading
// '/' (query string included); body the request's body. The handler writes
// its reply text into reply (at most 131,067 bytes are sent) or sends its
// own reply on the connection and leaves reply empty. The result is the
// HTTP status: 200 with a text sends that text, 401 sends "Unauthorized"
// with the text, any other status sends nothing more.
//
// kNotConsoleRequest: the request names nothing of the console; the server
// then serves it from its document root when enable_generic_files is
// "yes", and answers 404 otherwise.
//
// Until the console's own requests are served, it answers the request
// "version" with the service's version and names nothing else.
int vorn_process_request(WebServerConnection& conn, const std::string& method, const std::string& uri,
                         std::string& reply, const std::string& clientAddress, std::string_view body);

}  // namespace vorn::console
