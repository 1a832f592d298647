// The web console's server as the service runs it: on the service's second
// thread until the stop event, or in the foreground ("-w") until SIGTERM or
// SIGINT; and the password-file mode ("-A").
#pragma once
#include <string>
#include <vector>

#include "scheduler/service/service_main.h"
#include "scheduler/service/service_state.h"

namespace vorn::console {

// The service's console thread: serves until the stop event is set or a
// console thread sets the stop code. A console that cannot start (a bad
// option, a port in use) logs why and ends; the service goes on.
service::ServiceTask consoleServiceTask();

// "vorn_scheduler -w [-option value ...]": the console in the foreground
// with the service's options (then webserver.conf's, then these), until
// SIGTERM or SIGINT; 0, or 1 when it could not start.
// "vorn_scheduler -A <file> <realm> <user> <password>": sets (or, with an
// empty password, removes) the user's line of a password file; a password
// of "-" is read from standard input. 0 done, 1 not.
[[nodiscard]] int consoleCommand(service::ServiceState& state, const std::vector<std::string>& argv);

// The arguments the service gives the server: the program, its console port
// with TLS, no directory listing, the document root "<folder>/tmp" (made
// when missing) and the certificate file. Empty when there is no port.
std::vector<std::string> guiServerArguments(service::ServiceState& state);

}  // namespace vorn::console
