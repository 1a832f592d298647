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
// '/' (query string included); body the request's body. It answers OPTIONS
// and HEAD itself, renews the daily key, loads the service's settings on the
// first request, takes the request's settings view, checks the console
// token, and runs the handler of the request's row (api/request_table.h);
// a name that no row serves is a static file of the WWW folder.
//
// The result is the HTTP status. 200 with a text: the server sends the
// text; 401: the server sends "Unauthorized" with the text. A reply the
// dispatcher sent itself (a file, a streamed reply, an empty 200, 400, 404
// or 500 with its text) leaves reply empty, and the server sends nothing more.
//
// kNotConsoleRequest: the request names nothing of the console and the
// server's generic handling is on (enable_generic_files "yes"), or the server
// runs without the service's record (tests of the server's parts); the
// server then serves it from its document root when enable_generic_files is
// "yes", and answers 404 otherwise.
//
// "version" is answered with the service's version whatever else holds.
int vorn_process_request(WebServerConnection& conn, const std::string& method, const std::string& uri,
                         std::string& reply, const std::string& clientAddress, std::string_view body);

}  // namespace vorn::console
