// The scheduling service's program entry. The scheduling loop and the web
// console join the service's threads as they are built.
#include <memory>
#include <string>
#include <vector>

#include "scheduler/service/service_command.h"

int main(int argc, char** argv) {
  // One record for the whole process, made before any thread exists.
  auto state = std::make_unique<vorn::service::ServiceState>();
  const std::vector<std::string> args(argv, argv + argc);
  return vorn::service::schedulerMain(*state, args, {});
}
