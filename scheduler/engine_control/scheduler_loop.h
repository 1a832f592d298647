// The scheduling loop, the service's timekeeper. About every 1.5 s it reloads
// the settings when the INI file or the key chain changed, looks whether the
// engine runs, kills an engine whose figures have not moved for INI
// inactivity hours, and while no engine runs launches the backup that is
// due (schedule_rules.h): the latest weekday or weekend start not yet
// served, or continuous mode's every INI delay minutes. A start missed while
// an engine ran, the service was stopped or the clock passed over it runs
// once as soon as it can, and the log says why it is late; served starts and
// the moment from which delay counts are kept in the service's registry
// values across restarts. Intervals, the start delay and the watchdog's
// quiet time go by the steady clock; starts are matched on the wall clock,
// whose steps are noticed and planned around. A launch runs on a thread of
// its own (startAutomaticBackup), so the loop never waits for an engine. It
// ends when the service's stop event is set, or asks for a restart when the
// engine's self-upgrade replaced the service's program.
#pragma once
#include <cstdint>
#include <functional>

#include "scheduler/service/service_state.h"

namespace vorn::service {

// The pause after a launch; a stop request ends it.
constexpr int kLaunchPauseMs = 180000;

// What runScheduler returns.
constexpr int kSchedulerStopped = 0;
// The engine's self-upgrade replaced the service's program (value store
// "Upgraded"): the service ends with kExitForUpgrade and systemd starts the
// new program (Restart=always; the exit is not 0 either way, so that any
// restart rule applies).
constexpr int kSchedulerUpgraded = 1;
constexpr int kExitForUpgrade = 3;

// The loop reads the time of day from the service's clock (state.clock) and
// lengths of time from its steady clock (state.steadyMs).
// Between passes it pauses: the pause waits ms milliseconds and answers true
// once the service is stopping. The service waits on its stop event; a test
// moves its own clock on at once.
using SchedulerPause = std::function<bool(int ms)>;
SchedulerPause stopEventPause(ServiceState& state);

[[nodiscard]] int runScheduler(ServiceState& state, const SchedulerPause& pause);

// The scheduling thread's task: the loop inside a fault handler; on
// kSchedulerUpgraded it ends the process with kExitForUpgrade, and on a stop
// it stops the engines the service started (stopStartedEngines).
void SchedulingServiceThreadProc(ServiceState& state);

}  // namespace vorn::service
