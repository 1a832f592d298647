// The console's dispatcher and its steps, for vorn_process_request.
#pragma once
#include <string>
#include <string_view>

#include "engine/foundation/config/settings.h"
#include "scheduler/console/api/handler_sets.h"
#include "scheduler/console/api/request_table.h"
#include "scheduler/console/common/console_call.h"
#include "scheduler/service/service_state.h"

namespace vorn::console {

struct WebServerConnection;

// Finds the handler of a row by its name (findConsoleHandler).
using HandlerLookup = ConsoleHandler (*)(std::string_view row);

// One request of the service's console (name: the URI without its first
// character). The result is the HTTP status; the reply text is left in
// reply unless the request's reply was sent on the connection already.
[[nodiscard]] int dispatchConsoleRequest(WebServerConnection& conn, service::ServiceState& service,
                                         std::string_view method, std::string_view name, std::string& reply,
                                         std::string_view clientAddress, std::string_view body,
                                         HandlerLookup lookup = findConsoleHandler);

// The token the request needs: its row's, the host token for the host pages
// (by their names' start, with or without a row), a console token for the
// other json names, none for the rest (the static files).
RowToken requiredToken(const RequestRow* row, std::string_view name);

// True when the request's "Authorization" value (null: none) carries the
// token it needs under lockGUI: one of the service's tokens, by its clock's
// time. A cookie never counts.
bool tokenPasses(service::ServiceState& service, RowToken need, int lockGUI, const char* authorization);

// A client on this computer (127.0.0.0/8, ::1, or either mapped into IPv6).
bool isLoopbackAddress(std::string_view address);

// The static-file step: a file of the WWW folder (or one of the fixed files
// beside the program), the index page for a name that names none; 200, or
// 404 when nothing can be served. Nothing outside those is ever sent.
[[nodiscard]] int serveStaticFile(WebServerConnection& conn, const service::ServiceState& service,
                                  const SettingsConfig& config, std::string_view name, std::string_view clientAddress);

// True when name (a static name, query string and all) names one of the
// console's own files: a fixed file beside the program that exists (named
// after baseName), a page of the WWW folder, or the index page for the empty
// name and "/".
[[nodiscard]] bool isConsoleFile(const service::ServiceState& service, std::string_view baseName,
                                 std::string_view name);

// The ReplyStream of a handler that sends its own reply on the connection.
struct ConnectionStream : ReplyStream {
  explicit ConnectionStream(WebServerConnection& c) : conn(c) {}
  [[nodiscard]] bool startChunked(std::string_view contentType) override;
  [[nodiscard]] bool sendChunk(std::string_view data) override;
  [[nodiscard]] bool endChunked() override;
  [[nodiscard]] bool sendFile(const std::string& path, std::string_view shownName) override;

  WebServerConnection& conn;
  bool sent = false;  // something of the reply went out
};

}  // namespace vorn::console
