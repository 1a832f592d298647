#include "scheduler/engine_control/scheduler_loop.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "engine/foundation/config/settings_life.h"
#include "engine/foundation/time/clock.h"
#include "platform/fs/files.h"
#include "platform/host/host.h"
#include "engine/foundation/catalogue/unended_session.h"
#include "platform/result_codes.h"
#include "scheduler/engine_control/engine_process.h"
#include "scheduler/engine_control/engine_record.h"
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
// The first ten seconds after the start launch nothing and watch nothing.
constexpr int64_t kStartDelayMs = 9999;
constexpr uint64_t kStatsEveryMinutes = 10;
// A start taken up later than this after it fell is logged as late, with why.
constexpr int64_t kLateSeconds = 120;
// The wall clock moved this much more or less than the steady clock between
// two passes: it was set.
constexpr int64_t kClockStepMs = 60000;
// The schedule's memory in the registry: the latest weekday or weekend
// start served (POSIX seconds), and the start of the service from which
// delay counts (0 after a launch: the next start counts from itself).
constexpr const char* kStartServedValue = "ScheduledStartServed";
constexpr const char* kDelayFromValue = "DelayCountsFrom";

enum class Pass { Next, Stop, Upgraded };

// The engine's figures as the watchdog compares them.
struct WatchedFigures {
  uint64_t workingSetKB = 0, cpuPercent = 0, readKB = 0, writeKB = 0;
  bool operator==(const WatchedFigures&) const = default;
};

// Wall times are POSIX seconds of the service's clock; the ...Ms times are
// its steady clock's, which no setting of the wall clock moves.
struct LoopState {
  int64_t startWall = 0, startMs = 0;
  int64_t lastWall = 0, lastMs = 0;  // the previous pass
  std::tm minuteMark{};
  uint64_t minuteCount = 0;
  int64_t servedUpTo = 0;    // weekday and weekend starts up to this one are served
  int64_t delayFromMs = 0;   // continuous mode counts delay from here
  int64_t engineSeenAt = 0, engineSeenMs = 0;  // the last pass that found an engine running
  int64_t engineActiveMs = 0;  // when the engine's figures last changed
  int64_t noIdentitySeenMs = 0;  // the last pass that found the INI naming no organization
  // An engine that was running when the service started, and its session
  // (0: none noted); its end is logged when it is gone.
  int foreignPid = 0;
  uint64_t foreignSession = 0;
  WatchedFigures lastFigures;
  ScheduleValues times;  // the schedule the plan was made for
  std::string iniPath, keyPath;
  int64_t iniTime = 0, keyTime = 0;
};

// What one pass reads of the clocks.
struct PassTime {
  int64_t wall = 0, ms = 0;
  std::tm local{};
};

std::tm localOf(int64_t seconds) {
  std::tm t{};
  if (!platform::localTimeOf(seconds, t)) t = std::tm{};
  return t;
}

int64_t steadyNowMs(const ServiceState& state) {
  if (state.steadyMs) return state.steadyMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

PassTime passTime(ServiceState& state) {
  PassTime t;
  t.wall = clockNowPosix(state.clock);
  t.ms = steadyNowMs(state);
  t.local = localOf(t.wall);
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

void remember(ServiceState& state, const char* name, int64_t value) {
  const uint32_t stored = value > 0 && value <= UINT32_MAX ? static_cast<uint32_t>(value) : 0;
  if (writeServiceRegistryDword(state, stored, name) != 0)
    printServiceLog(kSvcWarning, "The registry value %s could not be written\n", name);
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

// A wall clock set back or forward between two passes: the plan is made
// again from the new time. Starts served stay served (a clock set back
// repeats none), starts it was set past are owed, and intervals and the
// watchdog go by the steady clock.
void noticeClockStep(LoopState& loop, const PassTime& now) {
  const int64_t step = (now.wall - loop.lastWall) * 1000 - (now.ms - loop.lastMs);
  loop.lastWall = now.wall;
  loop.lastMs = now.ms;
  if (step > -kClockStepMs && step < kClockStepMs) return;
  printServiceLog(kSvcWarning, "The clock was set %s by %lld min: the schedule is planned again from the new time\n",
                  step > 0 ? "forward" : "back", static_cast<long long>(((step > 0 ? step : -step) + 30000) / 60000));
}

// A schedule changed in the INI owes nothing of its past starts.
void noticeNewTimes(LoopState& loop, const ScheduleValues& v, int64_t nowWall) {
  if (sameTimes(v, loop.times)) return;
  loop.times = v;
  loop.servedUpTo = std::max(loop.servedUpTo, nowWall);
}

// A hung engine that had to be killed never records its end: the service
// records it as killed at once, so the console shows it so.
void stopHungEngine(ServiceState& state, int pid) {
  printServiceLog(kSvcInfo, "engine_terminate [4]\n");
  const SettingsView view = serviceSettingsView(state);
  const uint64_t session = unendedEngineSession(view.config);
  // The engine ended or was killed; an id that is not the engine's is left alone.
  if (engine_terminate(view.config, pid) != platform::code(platform::Result::Killed) || session == 0) return;
  const int rc = recordKilledSession(view.config, session);
  if (rc == 0)
    printServiceLog(kSvcInfo, "The killed run of session %llu is recorded in status.db as \"%s\" with code %d\n",
                    static_cast<unsigned long long>(session), kUnendedStage, platform::code(platform::Result::Killed));
  else
    printServiceLog(kSvcWarning,
                    "The killed run of session %llu could not be recorded in status.db (%d); the next run records it\n",
                    static_cast<unsigned long long>(session), rc);
}

// A running engine: the statistics line every ten minutes, and the hang
// watch, both on minute-change passes only. Quiet time is steady time.
void watchEngine(ServiceState& state, LoopState& loop, int pid, const EngineFigures& figures,
                 const ScheduleValues& v, int64_t nowMs) {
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
    loop.engineActiveMs = nowMs;
  }
  if ((nowMs - loop.engineActiveMs) / 3600000 < v.inactivity) return;
  printServiceLog(kSvcInfo, "nowSec: %lld, engineActiveSec: %lld, hangHours: %d\n",
                  static_cast<long long>(nowMs / 1000), static_cast<long long>(loop.engineActiveMs / 1000),
                  v.inactivity);
  stopHungEngine(state, pid);
  loop.engineActiveMs = nowMs;
  loop.lastFigures = WatchedFigures{};
}

// Why a backup that fell due at dueWall (dueMs on the steady clock) runs
// only now; empty when it runs on time.
std::string lateReason(const LoopState& loop, const PassTime& now, int64_t dueWall, int64_t dueMs,
                       bool timeSkipped) {
  if (timeSkipped) return "its time did not occur that day (the clocks went forward)";
  if (now.ms - dueMs < kLateSeconds * 1000 && now.wall - dueWall < kLateSeconds) return "";
  if (dueMs < loop.startMs) return "the service was not running when it fell due";
  if (loop.engineSeenMs >= dueMs) return "an engine was running when it fell due";
  if (loop.noIdentitySeenMs >= dueMs) return "the settings file named no organization when it fell due";
  return "the clock was set past it";
}

std::string localText(int64_t seconds) {
  const std::tm t = localOf(seconds);
  char text[64];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min);
  return text;
}

// The launch: the start is served and delay counts from now, then the
// automatic backup runs on a thread of its own while the loop goes on.
Pass launch(ServiceState& state, LoopState& loop, const SchedulerPause& pause, const PassTime& now,
            const std::string& line) {
  printServiceLog(kSvcInfo, "%s\n", line.c_str());
  loop.delayFromMs = now.ms;
  remember(state, kDelayFromValue, 0);
  (void)startAutomaticBackup(serviceSettingsView(state).config, state.upgradeCheckLimit);  // a failure is logged there
  return pause(kLaunchPauseMs) ? Pass::Stop : Pass::Next;
}

Pass scheduledPass(ServiceState& state, LoopState& loop, const SchedulerPause& pause, const ScheduleValues& v,
                   const PassTime& now) {
  const ScheduledStart start = latestScheduledStart(v, now.wall);
  if (start.at == 0 || start.at <= loop.servedUpTo) return Pass::Next;
  loop.servedUpTo = start.at;
  remember(state, kStartServedValue, start.at);
  const std::string why = lateReason(loop, now, start.at, now.ms - (now.wall - start.at) * 1000, start.timeSkipped);
  char set[16];
  std::snprintf(set, sizeof set, "%02d:%02d", start.hour % 100, start.minute % 100);
  return launch(state, loop, pause, now,
                why.empty() ? std::string("Initiating scheduled backup")
                            : "Initiating scheduled backup set for " + std::string(set) + " on " +
                                  localText(start.at).substr(0, 10) + ", late: " + why);
}

Pass continuousPass(ServiceState& state, LoopState& loop, const SchedulerPause& pause, const ScheduleValues& v,
                    const PassTime& now) {
  if (!continuousDue(v, now.ms - loop.delayFromMs)) return Pass::Next;
  const int64_t dueMs = loop.delayFromMs + int64_t{v.delay} * 60000;
  const std::string why = lateReason(loop, now, now.wall - (now.ms - dueMs) / 1000, dueMs, false);
  return launch(state, loop, pause, now,
                why.empty() ? std::string("Initiating continuous backup")
                            : "Initiating continuous backup due since " + localText(now.wall - (now.ms - dueMs) / 1000) +
                                  ", late: " + why);
}

// No engine runs: the upgrade exit, the wait-until date, the schedule.
Pass idlePass(ServiceState& state, LoopState& loop, const SchedulerPause& pause, const ScheduleValues& v,
              const PassTime& now, bool minutePass) {
  uint32_t upgraded = 0;
  readServiceRegistryDword(state, "Upgraded", upgraded);
  const bool configured = isConfiguredIn(state.id.installFolder, state.id.productName);
  if (upgraded != 0 && configured) {
    printServiceLog(kSvcInfo, "Exiting so can be upgraded by service control panel\n");
    return Pass::Upgraded;
  }
  if (!configured || waitingUntil(v, now.local)) {
    // What falls before the set-up or the wait-until date is not owed after it.
    loop.servedUpTo = std::max(loop.servedUpTo, now.wall);
    if (configured && minutePass)
      printServiceLog(kSvcInfo, "Waiting until [%02d/%02d/%04d]\n", v.waituntilday, v.waituntilmonth,
                      v.waituntilyear);
    return Pass::Next;
  }
  // The previous launch's upgrade check is still under way, or the engine
  // it started is not yet in the process list: no second launch.
  if (automaticBackupRuns() || engineSpawnsRunning()) return Pass::Next;
  // The engine would refuse the file (the load said so): what falls due
  // meanwhile stays owed until the file names an organization again.
  if (state.iniWithoutIdentity.load()) {
    loop.noIdentitySeenMs = now.ms;
    return Pass::Next;
  }
  return v.schedule != 0 ? scheduledPass(state, loop, pause, v, now) : continuousPass(state, loop, pause, v, now);
}

// An engine that runs from the program folder as the service starts was
// started by someone else (the console of an earlier service, a command
// line): it is named, and its end logged once it is gone.
void noticeForeignEngine(ServiceState& state, LoopState& loop) {
  const int pid = isRunningInternal(state.id.productName, state.id.installFolder);
  if (pid <= 0) return;
  loop.foreignPid = pid;
  loop.foreignSession = unendedEngineSession(serviceSettingsView(state).config);
  printServiceLog(kSvcInfo, "An engine this service did not start runs from \"%s\" (pid %d, session %llu)\n",
                  state.id.installFolder.c_str(), pid, static_cast<unsigned long long>(loop.foreignSession));
}

// The engine found at the start has ended (runningPid is what runs now): its
// end as status.db holds it. One that left its session unended was killed,
// and is recorded so.
void logForeignEngineEnd(ServiceState& state, LoopState& loop, int runningPid) {
  if (loop.foreignPid == 0 || runningPid == loop.foreignPid) return;
  const SettingsView view = serviceSettingsView(state);
  const uint64_t session = loop.foreignSession;
  const int pid = loop.foreignPid;
  loop.foreignPid = 0;
  if (session != 0 && unendedEngineSession(view.config) == session && recordKilledSession(view.config, session) == 0)
    printServiceLog(kSvcWarning,
                    "The engine run of session %llu (pid %d) ended without its end: status.db now "
                    "records it as \"%s\" with code %d\n",
                    static_cast<unsigned long long>(session), pid, kUnendedStage,
                    platform::code(platform::Result::Killed));
  SessionEnd end;
  if (session != 0 && readSessionEnd(view.config, session, end))
    printServiceLog(kSvcInfo, "The engine run of session %llu (pid %d), started before this service, ended: \"%s\", "
                    "code %lld, %lld errors\n",
                    static_cast<unsigned long long>(session), pid, end.stage.c_str(),
                    static_cast<long long>(end.retcode), static_cast<long long>(end.errors));
  else
    printServiceLog(kSvcInfo, "The engine run (pid %d) started before this service ended; status.db holds no end of "
                    "it\n", pid);
}

Pass onePass(ServiceState& state, LoopState& loop, const SchedulerPause& pause) {
  const PassTime now = passTime(state);
  reloadIfChanged(state, loop);
  noticeClockStep(loop, now);
  const bool minutePass = minuteChanged(loop, now.local);
  const ScheduleValues v = copyScheduleValues(state);
  noticeNewTimes(loop, v, now.wall);
  if (now.ms - loop.startMs <= kStartDelayMs) return Pass::Next;
  EngineFigures figures;
  const int pid = isRunningInternal(state.id.productName, state.id.installFolder, figures);
  logForeignEngineEnd(state, loop, pid);
  if (pid > 0) {
    loop.engineSeenAt = now.wall;
    loop.engineSeenMs = now.ms;
    if (minutePass) watchEngine(state, loop, pid, figures, v, now.ms);
    return Pass::Next;
  }
  return idlePass(state, loop, pause, v, now, minutePass);
}

// The schedule's memory across restarts: starts served before stay served,
// and with none recorded nothing before this start is owed; delay counts
// from the first start after the last backup, not from each start.
void recallSchedule(ServiceState& state, LoopState& loop) {
  uint32_t served = 0;
  if (readServiceRegistryDword(state, kStartServedValue, served) && served != 0) {
    loop.servedUpTo = served;
  } else {
    loop.servedUpTo = loop.startWall;
    remember(state, kStartServedValue, loop.startWall);
  }
  uint32_t from = 0;
  if (!readServiceRegistryDword(state, kDelayFromValue, from) || from == 0) {
    from = static_cast<uint32_t>(loop.startWall);
    remember(state, kDelayFromValue, loop.startWall);
  }
  // A clock set back since then counts nothing as passed.
  const int64_t passed = std::max<int64_t>(0, loop.startWall - from);
  loop.delayFromMs = loop.startMs - passed * 1000;
}

void startLoop(ServiceState& state, LoopState& loop) {
  printServiceLog(kSvcInfo, "Launching scheduler\n");
  printServiceLog(kSvcInfo, "Clearing upgrade status\n");
  // A flag left set takes every idle pass for the exit after an upgrade, so
  // no backup is launched again until it is cleared.
  if (writeServiceRegistryDword(state, 0, "Upgraded") != 0)
    printServiceLog(kSvcError, "ERROR, could not clear the Upgraded registry value.\n");
  const PassTime now = passTime(state);
  loop.startWall = loop.lastWall = now.wall;
  loop.startMs = loop.lastMs = now.ms;
  loop.minuteMark = now.local;
  loop.engineActiveMs = now.ms;
  loop.engineSeenMs = now.ms - 1;
  loop.times = copyScheduleValues(state);
  recallSchedule(state, loop);
  noticeForeignEngine(state, loop);
  loop.iniPath = platform::joinPath(state.id.installFolder, state.id.productName + ".ini");
  loop.keyPath = platform::joinPath(state.id.installFolder, state.id.productName + ".key");
  loop.iniTime = writeTime(loop.iniPath);
  loop.keyTime = writeTime(loop.keyPath);
}

void stopLoop(ServiceState& state) {
  {
    std::lock_guard<std::mutex> guard(state.settingsLock);
    resetServiceSettings(state.settings, state.selectionRun);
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
  if (result == kSchedulerStopped) {
    // The engines this service started end with it, within its stop time.
    const int killed = stopStartedEngines();
    if (killed > 0) printServiceLog(kSvcInfo, "%d engine(s) killed at the service's stop\n", killed);
  }
  if (result == kSchedulerUpgraded) {
    // Ends here, without the stop sequence: the running engine and its
    // upgrade go on, and systemd starts the new program.
    std::fflush(nullptr);
    std::_Exit(kExitForUpgrade);
  }
}

}  // namespace vorn::service
