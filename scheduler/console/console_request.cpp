/*
 * Answers "version" itself, hands other requests to the console's dispatcher, and then sends the
 * reply for those statuses that the server would leave unanswered.
 */
#include "scheduler/console/server/console_request.h"

#include "scheduler/console/api/dispatcher.h"
#include "scheduler/console/common/web_helpers.h"
#include "scheduler/console/server/web_internal.h"
#include "scheduler/service/service_main.h"

namespace vorn::console {

namespace {

const char* reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    default: return "Internal Server Error";
  }
}

}  // namespace

int vorn_process_request(WebServerConnection& conn, const std::string& method, const std::string& uri,
                         std::string& reply, const std::string& clientAddress, std::string_view body) {
  // Cuts at the first '?' or '.', so "version.json?x=1" also gives "version"; with neither, the
  // whole URI is the name.
  const std::string name = uri.substr(0, uri.find_first_of("?."));
  if (name == "version") {
    reply = service::kServiceVersion;
    return 200;
  }
  // Comes after "version", which therefore needs no service behind the connection.
  if (!conn.ctx || !conn.ctx->service) return kNotConsoleRequest;
  const int status = dispatchConsoleRequest(conn, *conn.ctx->service, method, uri, reply, clientAddress, body);
  // A status that the server answers with nothing (an empty 200, 400, 404,
  // 500) is answered here, so a client never sees a bare closed connection.
  const bool serverAnswers = status == kNotConsoleRequest || status == 401 || (status == 200 && !reply.empty());
  if (conn.status == -1 && !serverAnswers) {
    sendConsoleReply(conn, status, reasonOf(status), reply);
    // The text has gone out with this reply; emptied, it cannot be sent a second time by the
    // caller.
    reply.clear();
  }
  return status;
}

}  // namespace vorn::console
