// The program entry of the service: without an argument it is the service;
// with one option it installs, starts, stops or removes the service, prints
// its usage, or runs the web console in the foreground.
#pragma once
#include <string>
#include <vector>

#include "scheduler/service/service_main.h"
#include "scheduler/service/service_state.h"

namespace vorn::service {

// Exit code of "-w" while the web console is not part of the build.
constexpr int kConsoleNotBuilt = 120;

// Fixes the identity from the running program, points the log at its file,
// makes the console's files and loads and saves the parameters. Run first by
// every invocation. False when the program's own path cannot be read.
bool initService(ServiceState& state);

void printUsage(const std::string& program);

// The whole program: argv as main gets it, tasks the service's threads.
// The exit code: 0 when the action did what it was asked, 1 when it failed
// or the option is unknown; the service's own result without an argument.
int schedulerMain(ServiceState& state, const std::vector<std::string>& argv, const std::vector<ServiceTask>& tasks);

}  // namespace vorn::service
