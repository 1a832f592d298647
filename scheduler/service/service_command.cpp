#include "scheduler/service/service_command.h"

#include <cstdio>
#include <thread>

#include "platform/host/host.h"
#include "platform/process/program.h"
#include "platform/process/signals.h"
#include "scheduler/service/console_certificate.h"
#include "scheduler/service/console_port.h"
#include "scheduler/service/service_identity.h"
#include "scheduler/service/service_install.h"
#include "scheduler/service/service_instance.h"
#include "scheduler/service/service_log.h"
#include "scheduler/service/service_parameters.h"

namespace vorn::service {

namespace {

enum class Action { Install, Reinstall, Stop, Start, Remove, Usage, Console, Unknown };

Action actionOf(const std::string& option) {
  static const struct {
    const char* dash;
    const char* slash;
    Action action;
  } table[] = {
      {"-i", "/i", Action::Install}, {"-x", "/x", Action::Reinstall}, {"-e", "/e", Action::Stop},
      {"-s", "/s", Action::Start},   {"-u", "/u", Action::Remove},    {"-?", "/?", Action::Usage},
      {"-w", "/w", Action::Console}, {"-A", "/A", Action::Console},
  };
  for (const auto& row : table)
    if (option == row.dash || option == row.slash) return row.action;
  return Action::Unknown;
}

// The service itself, unless another one already runs on this program folder.
int runSoleService(ServiceState& state, const std::vector<ServiceTask>& tasks) {
  ServiceInstance instance;
  int runningPid = 0;
  if (takeServiceInstance(state.id, instance, runningPid)) return runServiceMain(state, tasks);
  const std::string pid = runningPid > 0 ? std::to_string(runningPid) : std::string("unknown");
  std::fprintf(stderr, "%s: another %s already runs on \"%s\" (pid %s); this one does not start\n",
               state.id.serviceName.c_str(), state.id.serviceName.c_str(), state.id.installFolder.c_str(), pid.c_str());
  printServiceLog(kSvcError, "Not started: %s already runs on this program folder (pid %s)\n",
                  state.id.serviceName.c_str(), pid.c_str());
  return kServiceStartFailed;
}

}  // namespace

bool initService(ServiceState& state) {
  const std::string modulePath = platform::programPath();
  if (modulePath.empty()) {
    std::printf("ERROR: Unable to install service\n");
    return false;
  }
  splitModulePath(state.id, modulePath, platform::programFolder());
  state.id.workerCount = webServerWorkerCount(platform::usableProcessors());
  setServiceLogFile(state.id.logFile);
  setServiceEventSource(state.id.serviceName);
  (void)refreshWebServerFiles(state.id);  // a failure is logged there
  loadServiceParameters(state);
  (void)saveServiceParameters(state);  // a failure is printed and logged there
  return true;
}

void printUsage(const std::string& program) {
  std::printf("\nUsage:\n\n");
  std::printf("%s <options>\n\n", program.c_str());
  std::printf("Options:\n\n");
  std::printf("-e  to end (stop) the service\n");
  std::printf("-i  [<user>] to install the service (to run as that user; root when none is given)\n");
  std::printf("-x  [<user>] to reinstall the service the same way\n");
  std::printf("-s  to start the service\n");
  std::printf("-u  to remove the service\n");
  std::printf("-w  to run the web console in the foreground\n");
  std::printf("-A  <file> <realm> <user> <password|-> to set a user of a password file of the web console\n");
}

int schedulerMain(ServiceState& state, const std::vector<std::string>& argv, const std::vector<ServiceTask>& tasks,
                  const ConsoleCommand& console) {
  if (!initService(state)) return 1;
  if (argv.size() < 2) return runSoleService(state, tasks);
  const std::string program = argv[0];
  const std::vector<std::string> rest(argv.begin() + 2, argv.end());
  int rc = 0;
  const Action action = actionOf(argv[1]);
  // Held since main started; the commands that collect stop requests keep
  // them held, the others end on a stop as any program does.
  if (action != Action::Console) (void)platform::releaseStopSignals();
  switch (action) {
    // A refused or failed installation starts nothing: a service left from
    // before would otherwise be reported as the one just installed.
    case Action::Install:
      rc = installService(state, rest);
      if (rc == 0) rc = startTheService(state);
      break;
    case Action::Reinstall:
      // A request that would be refused keeps the installed service.
      if ((rc = checkInstallRequest(state, rest)) != 0) break;
      (void)removeTheService(state);  // a service not installed is nothing to remove; the install says how it went
      rc = installService(state, rest);
      if (rc == 0) rc = startTheService(state);
      break;
    case Action::Stop: rc = stopTheService(state); break;
    case Action::Start: rc = startTheService(state); break;
    case Action::Remove: rc = removeTheService(state); break;
    case Action::Usage: printUsage(program); break;
    case Action::Console: rc = console(state, argv); break;
    case Action::Unknown:
      std::printf("\nERROR: Unrecognized option: %s\n", argv[1].c_str());
      printUsage(program);
      rc = 1;
      break;
  }
  std::fflush(stdout);
  return rc;
}

}  // namespace vorn::service
