#include "scheduler/console/console_request.h"

#include "scheduler/console/web_internal.h"
#include "scheduler/service/service_main.h"

namespace vorn::console {

int vorn_process_request(WebServerConnection& conn, const std::string&, const std::string& uri, std::string& reply,
                         const std::string&, std::string_view) {
  const std::string name = uri.substr(0, uri.find_first_of("?."));
  if (name == "version") {
    reply = service::kServiceVersion;
    return 200;
  }
  sendErrorReply(conn, 404, "Not Found", "%s", "File not found");
  return 404;
}

}  // namespace vorn::console
