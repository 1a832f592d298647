// The service itself: run in the foreground (under systemd, Type=simple)
// until SIGTERM or SIGINT. The start sequence loads the parameters and the
// INI, chooses the console port, records the firewall rules and starts the
// service's threads; the stop sequence waits for them, a second at a time,
// and closes the log with "End, <service name>".
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "scheduler/service/service_state.h"

namespace vorn::service {

constexpr const char* kServiceVersion = "26.12.01.5e0c9a17.64";

// One thread of the service. run must return within a second of the stop
// event being set.
struct ServiceTask {
  std::string name;
  std::function<void(ServiceState&)> run;
};

// Result of a start whose step failed: the failing step's line is logged,
// the threads already started are stopped, and the service ends.
constexpr int kServiceStartFailed = 1;

// The start sequence, the wait for a stop request, the stop sequence. 0 after
// a stop request, kServiceStartFailed when the start stopped at a step.
[[nodiscard]] int runServiceMain(ServiceState& state, const std::vector<ServiceTask>& tasks);

// What a stop request does: SIGTERM and SIGINT set the stop event; any other
// control leaves the service running.
void serviceCtrlHandler(ServiceState& state, int signalNumber);

// Logs the failed call ("API = <call>, error code = <n>, message = <text>")
// and sets the stop event, so the service stops.
void reportApiError(ServiceState& state, const char* callName, uint32_t error);

// The account, boot-time and OS lines of the start banner.
void logSystemBanner();

// Reads the INI into the service's settings (under the settings lock): the
// INI's own values only, so a GUITCP found here was set by the operator.
// 0, or parseINI's result; each outcome is logged. A file that reads but
// names no organization is not taken when settings with one were loaded
// before: those stay in force, and the result is kIniWithoutIdentity.
// Either way state.iniWithoutIdentity tells whether the file on disk names
// one.
constexpr int kIniWithoutIdentity = -7;  // as the engine's settings read gives it
[[nodiscard]] int loadServiceSettings(ServiceState& state);
// The same, for a caller that holds the settings lock.
[[nodiscard]] int loadServiceSettingsLocked(ServiceState& state);

// For a caller that holds the settings lock: loads the settings again when
// the INI file no longer holds what they were loaded from or saved as (the
// engine's "-settings", a hand edit), so that a save never writes the
// values held in memory over a file changed on disk. True when it reloaded.
bool reloadServiceSettingsIfChanged(ServiceState& state);

}  // namespace vorn::service
