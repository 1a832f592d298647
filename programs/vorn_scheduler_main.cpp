// The scheduling service's program entry. The scheduling loop runs on the
// service's first thread; the web console joins the service's threads as it
// is built.
#include <memory>
#include <string>
#include <vector>

#include "scheduler/engine_control/scheduler_loop.h"
#include "scheduler/service/service_command.h"

int main(int argc, char** argv) {
  // One record for the whole process, made before any thread exists.
  auto state = std::make_unique<vorn::service::ServiceState>();
  const std::vector<std::string> args(argv, argv + argc);
  const std::vector<vorn::service::ServiceTask> tasks = {
      {"SchedulingServiceThreadProc", vorn::service::SchedulingServiceThreadProc},
  };
  return vorn::service::schedulerMain(*state, args, tasks);
}
