#include "scheduler/console/web_server.h"

#include "scheduler/console/monitor/status_db_shared.h"

#include <signal.h>

#include <cstdio>
#include <ctime>
#include <iostream>

#include "engine/foundation/config/secure_wipe.h"
#include "platform/errors.h"
#include "platform/fs/files.h"
#include "platform/process/signals.h"
#include "scheduler/console/server/web_internal.h"
#include "scheduler/console/server/web_password.h"
#include "scheduler/service/console_port.h"
#include "scheduler/service/service_log.h"
#include "scheduler/service/service_parameters.h"

namespace vorn::console {

namespace {

constexpr int kForegroundSliceMs = 200;

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// The signal that ended the wait: SIGTERM or SIGINT in the foreground, 1
// for the service's stop event (or its stop code).
int waitForStop(service::ServiceState& state, bool foreground) {
  const sigset_t set = stopSignals();
  const timespec slice{0, kForegroundSliceMs * 1000000L};
  while (state.stopCode.load() == 0) {
    if (!foreground) {
      if (service::waitStopEvent(state.stop, 1000)) return 1;
      continue;
    }
    const int sig = sigtimedwait(&set, nullptr, &slice);
    if (sig > 0) return sig;
  }
  return 1;
}

// Starts the server and serves until the stop; 0, or 1 when it did not start.
int webServerMain(service::ServiceState& state, const std::vector<std::string>& args, bool foreground) {
  OptionList list;
  OptionFailure failure;
  bool usage = false;
  if (!readConfig(args, list, failure, usage)) {
    if (usage) {
      showUsage();
    } else {
      std::fprintf(stderr, "%s\n", failure.message.c_str());
      service::printServiceLog(service::kSvcError, "The web console is off: %s\n", failure.message.c_str());
    }
    return 1;
  }
  std::unique_ptr<WebServerContext> server = webServerStart(list, &state, state.id.workerCount);
  if (!server) {
    std::fprintf(stderr, "Failed to start the web console\n");
    service::printServiceLog(service::kSvcError, "The web console is off: its server could not start\n");
    return 1;
  }
  const int sig = waitForStop(state, foreground);
  service::printServiceLog(service::kSvcInfo, "Exiting on signal %d, waiting for all threads to finish...\n", sig);
  server.reset();
  // The workers that shared it have ended; the process ends next.
  (void)closeStatusDbShared(state);  // the workers that shared it have ended
  return 0;
}

int runGuiServer(service::ServiceState& state, const std::vector<std::string>& extra, bool foreground) {
  std::vector<std::string> args = guiServerArguments(state);
  if (args.empty()) {
    service::printServiceLog(service::kSvcError, "The web console is off: it has no port\n");
    return 1;
  }
  args.insert(args.end(), extra.begin(), extra.end());
  std::string line = "LAUNCH: ";
  for (const std::string& a : args) line += a + " ";
  line += "\n";
  std::printf("%s", line.c_str());
  std::fflush(stdout);
  service::writeServiceLogUtf8(service::kSvcInfo, line);
  return webServerMain(state, args, foreground);
}

int passwordFileMode(const std::vector<std::string>& argv) {
  if (argv.size() != 6) {
    showUsage();
    return 1;
  }
  std::string password = argv[5];
  if (password == "-" && !std::getline(std::cin, password)) password.clear();
  if (!password.empty() && password.back() == '\r') password.pop_back();
  const bool done = editPasswordFile(argv[2], argv[3], argv[4], password);
  secureWipe(password);
  return done ? 0 : 1;
}

}  // namespace

std::vector<std::string> guiServerArguments(service::ServiceState& state) {
  if (state.params.tcpPort == 0) return {};
  const std::string root = state.id.installFolder + "/tmp";
  if (const platform::FileResult made = platform::makeDirectory(root);
      !made.ok() && made.code != platform::kErrorAlreadyExists)
    service::printServiceLog(service::kSvcWarning, "could not create the web console's folder %s\n",
                             made.describe().c_str());
  return {state.id.modulePath, "-p", std::to_string(state.params.tcpPort) + "s", "-d", "no", "-r", root,
          "-s", state.id.certificateFile};
}

service::ServiceTask consoleServiceTask() {
  return {"the web console", [](service::ServiceState& state) { runGuiServer(state, {}, false); }};
}

int consoleCommand(service::ServiceState& state, const std::vector<std::string>& argv) {
  if (argv.size() > 1 && argv[1] == "-A") {
    (void)platform::releaseStopSignals();  // held since main started; nothing here collects them
    return passwordFileMode(argv);
  }
  // Stop requests are collected by this thread alone: held since main
  // started, before any thread of the server starts, so they all inherit
  // the mask. A hang-up ends the foreground console as it ends any program.
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  sigset_t hangUp;
  sigemptyset(&hangUp);
  sigaddset(&hangUp, SIGHUP);
  pthread_sigmask(SIG_UNBLOCK, &hangUp, nullptr);
  (void)service::loadServiceSettings(state);  // a failure is logged there
  service::chooseConsolePort(state);
  (void)service::saveServiceParameters(state);  // a failure is printed and logged there
  const std::vector<std::string> extra(argv.begin() + std::min<size_t>(argv.size(), 2), argv.end());
  return runGuiServer(state, extra, true);
}

}  // namespace vorn::console
