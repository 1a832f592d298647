// The scheduling service's program entry: the service's threads (the web
// console among them) and the console's own command line.
#include <memory>
#include <string>
#include <vector>

#include "scheduler/console/web_server.h"
#include "scheduler/service/service_command.h"

int main(int argc, char** argv) {
  // One record for the whole process, made before any thread exists.
  auto state = std::make_unique<vorn::service::ServiceState>();
  const std::vector<std::string> args(argv, argv + argc);
  return vorn::service::schedulerMain(*state, args, {vorn::console::consoleServiceTask()},
                                      vorn::console::consoleCommand);
}
