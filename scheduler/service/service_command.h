// The program entry of the service: without an argument it is the service;
// with one option it installs, starts, stops or removes the service, prints
// its usage, or runs the web console in the foreground.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "scheduler/service/service_main.h"
#include "scheduler/service/service_state.h"

namespace vorn::service {

// The web console's own command line ("-w" and "-A"): argv as main gets it;
// the result is the exit code.
using ConsoleCommand = std::function<int(ServiceState&, const std::vector<std::string>&)>;

// Fixes the identity from the running program, points the log at its file,
// makes the console's files and loads and saves the parameters. Run first by
// every invocation. False when the program's own path cannot be read.
[[nodiscard]] bool initService(ServiceState& state);

void printUsage(const std::string& program);

// The whole program: argv as main gets it, tasks the service's threads,
// console the web console's command line.
// The exit code: 0 when the action did what it was asked, 1 when it failed
// or the option is unknown; the service's own result without an argument.
[[nodiscard]] int schedulerMain(ServiceState& state, const std::vector<std::string>& argv,
                                const std::vector<ServiceTask>& tasks, const ConsoleCommand& console);

}  // namespace vorn::service
