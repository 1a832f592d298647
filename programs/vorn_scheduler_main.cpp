// The scheduling service's program entry: the scheduling loop on the
// service's first thread, the web console on its second, the
// remote-management agent on its third (so that the service's stop waits for
// it as for the others), and the console's own command line.
#include <memory>
#include <string>
#include <vector>

#include "scheduler/console/web_server.h"
#include "scheduler/engine_control/scheduler_loop.h"
#include "scheduler/remote/rmgr_agent.h"
#include "scheduler/service/service_command.h"
#include "platform/process/signals.h"

int main(int argc, char** argv) {
  // Before anything else: a stop in the first moments waits for the thread
  // that collects stop requests, or for the command's own handling of it.
  (void)platform::holdStopSignals();
  // One record for the whole process, made before any thread exists.
  auto state = std::make_unique<vorn::service::ServiceState>();
  const std::vector<std::string> args(argv, argv + argc);
  const std::vector<vorn::service::ServiceTask> tasks = {
      {"SchedulingServiceThreadProc", vorn::service::SchedulingServiceThreadProc},
      vorn::console::consoleServiceTask(),
      {"checkPortalThread", vorn::remote::runRemoteManagement},
  };
  return vorn::service::schedulerMain(*state, args, tasks, vorn::console::consoleCommand);
}
