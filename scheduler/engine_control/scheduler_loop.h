// The scheduling loop, the service's clock. About every 1.5 s it reloads
// the settings when the INI file or the key chain changed, looks whether the
// engine runs, kills an engine whose figures have not moved for INI
// inactivity hours, and while no engine runs launches the backup at the
// scheduled minute or every INI delay minutes (schedule_rules.h). It ends
// when the service's stop event is set, or asks for a restart when the
// engine's self-upgrade replaced the service's program.
#pragma once
#include <cstdint>
#include <functional>

#include "scheduler/service/service_state.h"

namespace vorn::service {

// The pause after a launch, which keeps the two- and three-minute launch
// windows from firing twice; a stop request ends it.
constexpr int kLaunchPauseMs = 180000;

// What runScheduler returns.
constexpr int kSchedulerStopped = 0;
// The engine's self-upgrade replaced the service's program (value store
// "Upgraded"): the service ends with kExitForUpgrade and systemd starts the
// new program (Restart=always; the exit is not 0 either way, so that any
// restart rule applies).
constexpr int kSchedulerUpgraded = 1;
constexpr int kExitForUpgrade = 3;

// The clock of the loop: seconds since 1970, and a pause that waits ms
// milliseconds and answers true once the service is stopping. The service
// runs on the system clock and its stop event; tests run on their own.
struct SchedulerClock {
  std::function<int64_t()> now;
  std::function<bool(int ms)> pause;
};
SchedulerClock systemSchedulerClock(ServiceState& state);

[[nodiscard]] int runScheduler(ServiceState& state, const SchedulerClock& clock);

// The scheduling thread's task: the loop inside a fault handler; on
// kSchedulerUpgraded it ends the process with kExitForUpgrade.
void SchedulingServiceThreadProc(ServiceState& state);

}  // namespace vorn::service
