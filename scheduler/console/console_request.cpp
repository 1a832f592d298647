#include "scheduler/console/console_request.h"

#include "scheduler/service/service_main.h"

namespace vorn::console {

int vorn_process_request(WebServerConnection&, const std::string&, const std::string& uri, std::string& reply,
                         const std::string&, std::string_view) {
  const std::string name = uri.substr(0, uri.find_first_of("?."));
  if (name == "version") {
    reply = service::kServiceVersion;
    return 200;
  }
  return kNotConsoleRequest;
}

}  // namespace vorn::console
