#include "scheduler/engine_control/scheduler_loop.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "engine/foundation/config/settings_life.h"
#include "engine/foundation/setup/free_ini.h"
#include "engine/foundation/time/clock.h"
#include "platform/fs/files.h"
#include "platform/host/host.h"
#include "scheduler/engine_control/engine_process.h"
#include "scheduler/engine_control/schedule_rules.h"
#include "scheduler/service/configured_state.h"
#include "scheduler/service/service_log.h"
#include "scheduler/service/service_main.h"
#include "scheduler/service/service_parameters.h"
#include "scheduler/service/settings_snapshot.h"

namespace vorn::service {

namespace {

constexpr int kPassPauseMs = 500;
constexpr int kStopWaitMs = 1000;
// The first ten seconds after the start (and the same ten seconds of every
// day) launch nothing and watch nothing.
constexpr uint32_t kStartDelaySeconds = 9;
constexpr uint64_t kStatsEveryMinutes = 10;

enum class Pass { Next, Stop, Upgraded };

// The engine's figures as the watchdog compares them.
struct WatchedFigures {
  uint64_t workingSetKB = 0, cpuPercent = 0, readKB = 0, writeKB = 0;
  bool operator==(const WatchedFigures&) const = default;
};

struct LoopState {
  std::tm start{};
  std::tm minuteMark{};
  uint64_t minuteCount = 0;
  int64_t lastLaunch = 0;
  int64_t engineActive = 0;  // when the engine's figures last changed
  WatchedFigures lastFigures;
  std::string iniPath, keyPath;
  int64_t iniTime = 0, keyTime = 0;
};

std::tm localOf(int64_t seconds) {
  std::tm t{};
  if (!platform::localTimeOf(seconds, t)) t = std::tm{};
  return t;
}

// A file's last write, 0 for a file that cannot be seen.
int64_t writeTime(const std::string& path) {
  const platform::FileInfo info = platform::statFollowingLinks(path);
  return info.exists ? info.mtimeSec * 1000000000 + info.mtimeNsec : 0;
}

ScheduleValues copyScheduleValues(ServiceState& state) {
  std::lock_guard<std::mutex> guard(state.settingsLock);
  return scheduleValuesOf(state.settings.config);
}

void reloadIfChanged(ServiceState& state, LoopState& loop) {
  const int64_t ini = writeTime(loop.iniPath);
  const int64_t key = writeTime(loop.keyPath);
  if (ini == loop.iniTime && key == loop.keyTime) return;
  if (copyScheduleValues(state).debug) writeServiceLogUtf8(kSvcTrace, "Re-loading, \"" + loop.iniPath + "\"\n");
  (void)loadServiceSettings(state);  // a failure is logged there
  loop.iniTime = ini;
  loop.keyTime = key;
}

bool minuteChanged(LoopState& loop, const std::tm& now) {
  if (now.tm_hour != loop.minuteMark.tm_hour && now.tm_min != loop.minuteMark.tm_min)
    printServiceLog(kSvcInfo, "Active\n");
  if (now.tm_min == loop.minuteMark.tm_min) return false;
  loop.minuteMark = now;
  ++loop.minuteCount;
  return true;
}

// Seconds since the start's time of day, wrapped as the unsigned number
// the start delay compares (a time of day before the start's counts as large).
uint32_t secondsSinceStartOfDay(const LoopState& loop, const std::tm& now) {
  const int64_t diff = (now.tm_hour - loop.start.tm_hour) * 3600 + (now.tm_min - loop.start.tm_min) * 60 +
                       (now.tm_sec - loop.start.tm_sec);
  return static_cast<uint32_t>(diff);
}

void stopHungEngine(ServiceState& state, int pid) {
  printServiceLog(kSvcInfo, "engine_terminate [4]\n");
  // The engine ended or was killed; an id that is not the engine's is left alone.
  (void)engine_terminate(serviceSettingsView(state).config, pid);
}

// A running engine: the statistics line every ten minutes, and the hang
// watch, both on minute-change passes only.
void watchEngine(ServiceState& state, LoopState& loop, int pid, const EngineFigures& figures,
                 const ScheduleValues& v, int64_t nowSeconds) {
  const WatchedFigures seen{figures.workingSet / 1024, std::min<uint64_t>(figures.cpuPercent, 100), figures.readKB,
                            figures.writeKB};
  if (loop.minuteCount >= kStatsEveryMinutes) {
    loop.minuteCount = 0;
    printServiceLog(kSvcInfo, "Stats, mem[%lluMB] CPU[%llu] diskRead[%lluKB] diskWrite[%lluKB]\n",
                    static_cast<unsigned long long>(seen.workingSetKB / 1024),
                    static_cast<unsigned long long>(seen.cpuPercent), static_cast<unsigned long long>(seen.readKB),
                    static_cast<unsigned long long>(seen.writeKB));
  }
  if (!(seen == loop.lastFigures)) {
    loop.lastFigures = seen;
    loop.engineActive = nowSeconds;
  }
  if ((nowSeconds - loop.engineActive) / 3600 < v.inactivity) return;
  printServiceLog(kSvcInfo, "nowSec: %lld, engineActiveSec: %lld, hangHours: %d\n", static_cast<long long>(nowSeconds),
                  static_cast<long long>(loop.engineActive), v.inactivity);
  stopHungEngine(state, pid);
  loop.engineActive = nowSeconds;
  loop.lastFigures = WatchedFigures{};
}

Pass launch(ServiceState& state, LoopState& loop, const SchedulerPause& pause, Launch due, int64_t nowSeconds) {
  printServiceLog(kSvcInfo, due == Launch::Scheduled ? "Initiating scheduled backup\n"
                                                     : "Initiating continuous backup\n");
  loop.lastLaunch = nowSeconds;
  (void)launchScheduledBackup(serviceSettingsView(state).config, pause);  // a launch that failed is logged there
  return pause(kLaunchPauseMs) ? Pass::Stop : Pass::Next;
}

// No engine runs: the upgrade exit, the wait-until date, the schedule.
Pass idlePass(ServiceState& state, LoopState& loop, const SchedulerPause& pause, const ScheduleValues& v,
              const std::tm& now, int64_t nowSeconds, bool minutePass) {
  uint32_t upgraded = 0;
  readServiceRegistryDword(state, "Upgraded", upgraded);
  const bool configured = isConfiguredIn(state.id.installFolder, state.id.productName);
  if (upgraded != 0 && configured) {
    printServiceLog(kSvcInfo, "Exiting so can be upgraded by service control panel\n");
    return Pass::Upgraded;
  }
  if (!configured) return Pass::Next;
  if (waitingUntil(v, now)) {
    if (minutePass)
      printServiceLog(kSvcInfo, "Waiting until [%02d/%02d/%04d]\n", v.waituntilday, v.waituntilmonth,
                      v.waituntilyear);
    return Pass::Next;
  }
  const Launch due = dueLaunch(v, now, nowSeconds, loop.lastLaunch);
  return due == Launch::None ? Pass::Next : launch(state, loop, pause, due, nowSeconds);
}

Pass onePass(ServiceState& state, LoopState& loop, const SchedulerPause& pause) {
  const int64_t nowSeconds = clockNowPosix(state.clock);
  const std::tm now = localOf(nowSeconds);
  reloadIfChanged(state, loop);
  const bool minutePass = minuteChanged(loop, now);
  if (secondsSinceStartOfDay(loop, now) <= kStartDelaySeconds) return Pass::Next;
  const ScheduleValues v = copyScheduleValues(state);
  EngineFigures figures;
  const int pid = isRunningInternal(state.id.productName, state.id.installFolder, figures);
  if (pid > 0) {
    if (minutePass) watchEngine(state, loop, pid, figures, v, nowSeconds);
    return Pass::Next;
  }
  return idlePass(state, loop, pause, v, now, nowSeconds, minutePass);
}

void startLoop(ServiceState& state, LoopState& loop) {
  printServiceLog(kSvcInfo, "Launching scheduler\n");
  printServiceLog(kSvcInfo, "Clearing upgrade status\n");
  // A flag left set takes every idle pass for the exit after an upgrade, so
  // no backup is launched again until it is cleared.
  if (writeServiceRegistryDword(state, 0, "Upgraded") != 0)
    printServiceLog(kSvcError, "ERROR, could not clear the Upgraded registry value.\n");
  const int64_t started = clockNowPosix(state.clock);
  loop.start = localOf(started);
  loop.minuteMark = loop.start;
  loop.lastLaunch = started;
  loop.engineActive = started;
  loop.iniPath = platform::joinPath(state.id.installFolder, state.id.productName + ".ini");
  loop.keyPath = platform::joinPath(state.id.installFolder, state.id.productName + ".key");
  loop.iniTime = writeTime(loop.iniPath);
  loop.keyTime = writeTime(loop.keyPath);
}

void stopLoop(ServiceState& state) {
  {
    std::lock_guard<std::mutex> guard(state.settingsLock);
    freeINI(state.settings);
    setServiceDebug(0);
  }
  printServiceLog(kSvcInfo, "Stopped %s\n", state.id.serviceName.c_str());
}

}  // namespace

SchedulerPause stopEventPause(ServiceState& state) {
  return [&state](int ms) { return waitStopEvent(state.stop, ms); };
}

int runScheduler(ServiceState& state, const SchedulerPause& pause) {
  LoopState loop;
  startLoop(state, loop);
  Pass pass = pause(kStopWaitMs) ? Pass::Stop : Pass::Next;
  while (pass == Pass::Next) {
    pass = onePass(state, loop, pause);
    if (pass == Pass::Next && (pause(kPassPauseMs) || pause(kStopWaitMs))) pass = Pass::Stop;
  }
  if (pass == Pass::Upgraded) return kSchedulerUpgraded;
  stopLoop(state);
  return kSchedulerStopped;
}

void SchedulingServiceThreadProc(ServiceState& state) {
  int result = kSchedulerStopped;
  try {
    result = runScheduler(state, stopEventPause(state));
  } catch (...) {
    printServiceLog(kSvcError, "TRAP in SchedulingServiceThreadProc()\n");
  }
  if (result == kSchedulerUpgraded) {
    // Ends here, without the stop sequence: the running engine and its
    // upgrade go on, and systemd starts the new program.
    std::fflush(nullptr);
    std::_Exit(kExitForUpgrade);
  }
}

}  // namespace vorn::service
