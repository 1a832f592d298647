// The scheduling loop on clocks of the test's own: a pause moves both on at
// once (speed times the pause asked for), so hours of schedule pass in a
// moment while the engine (the fake one) runs as a real process. The wall
// clock can be set apart from the steady one, as an administrator or a time
// service sets it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "scheduler/engine_control/fake_engine_fixture.h"
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>

#include "engine/foundation/catalogue/unended_session.h"
#include "engine/foundation/time/clock.h"
#include "engine/foundation/time/file_time.h"
#include "platform/exit_status.h"
#include "platform/fault_seam.h"
#include "platform/fs/files.h"
#include "platform/process/process_handle.h"
#include "platform/standins/registry.h"
#include "platform/result_codes.h"
#include "scheduler/engine_control/engine_process.h"
#include "scheduler/engine_control/scheduler_loop.h"
#include "scheduler/service/configured_state.h"
#include "scheduler/service/service_identity.h"
#include "scheduler/service/service_log.h"

namespace vorn::test {
namespace {

using service::ServiceState;

// Monday 14 December 2026, 14:29:00 UTC.
constexpr int64_t kMonday1429 = 1797258540;

struct TestClock {
  int64_t ms = kMonday1429 * 1000;  // the steady clock
  int64_t wallOffsetMs = 0;         // the wall clock is ms + wallOffsetMs
  int speed = 1;
  int64_t limitMs = 0;
  // Looked at after every pause with the clock's seconds; true ends the loop.
  std::function<bool(int64_t)> stopWhen = [](int64_t) { return false; };
  std::vector<int64_t> launches;  // steady seconds of each pause after a launch

  // The service's clocks, read on the loop's thread.
  Clock wall() {
    return Clock{[this] {
      const int64_t w = ms + wallOffsetMs;
      return fileTimeFromPosix(w / 1000, w % 1000 * 1000000);
    }};
  }
  std::function<int64_t()> steady() {
    return [this] { return ms; };
  }
  service::SchedulerPause pause() {
    return [this](int asked) {
      if (asked == service::kLaunchPauseMs) launches.push_back(ms / 1000);
      ms += static_cast<int64_t>(asked) * speed;
      return ms >= limitMs || stopWhen(ms / 1000);
    };
  }
};

// Exactly one launch, at a second in [from, to).
void expectOneLaunchIn(const TestClock& clock, int64_t from, int64_t to) {
  ASSERT_EQ(1u, clock.launches.size());
  EXPECT_GE(clock.launches[0], from);
  EXPECT_LT(clock.launches[0], to);
}

class SchedulerLoopTest : public FakeEngineFolder {
 protected:
  void SetUp() override {
    FakeEngineFolder::SetUp();
    previousRegistry = platform::registryFile();
    platform::setRegistryFile(dir.file("vorn.reg"));
    state = makeState(dir.path());
    writeFile(dir.file("vorn.ini"), "[Info]\norganization=acme\n");
  }
  void TearDown() override {
    FakeEngineFolder::TearDown();
    platform::setRegistryFile(previousRegistry);
  }

  static std::unique_ptr<ServiceState> makeState(const std::string& folder) {
    auto s = std::make_unique<ServiceState>();
    service::splitModulePath(s->id, folder + "/vorn_scheduler", folder);
    s->settings.config.path = folder;
    s->settings.config.baseName = "vorn";
    return s;
  }

  int run(TestClock& clock, int64_t seconds) {
    clock.limitMs = clock.ms + seconds * 1000;
    state->clock = clock.wall();
    state->steadyMs = clock.steady();
    return service::runScheduler(*state, clock.pause());
  }

  uint32_t upgraded() {
    platform::RegValue v;
    (void)platform::regGetValue(state->id.softwareKey, "Upgraded", v);
    return v.dword;
  }

  std::string ownNice() {
    int n = 0;
    EXPECT_TRUE(platform::readProcessNice(getpid(), n));
    return "nice=" + std::to_string(n);
  }

  ZoneScope zone{"UTC"};
  std::string previousRegistry;
  std::unique_ptr<ServiceState> state;
};

TEST_F(SchedulerLoopTest, TheWeekdayMinuteLaunchesTheUpgradeThenTheBackupOnce) {
  state->settings.config.schedule = 1;
  state->settings.config.monfrihr = 14;
  state->settings.config.monfrimin = 30;
  TestClock clock;
  EXPECT_EQ(service::kSchedulerStopped, run(clock, 11 * 60));
  // 14:30 is served once; the upgrade and the backup run beside the loop.
  expectOneLaunchIn(clock, kMonday1429 + 60, kMonday1429 + 62);
  ASSERT_TRUE(service::waitEngineSpawns(std::chrono::seconds(30)));
  EXPECT_EQ(ownNice() + " -upgrade\n" + ownNice() + " -upload\n", calls());
  const std::string text = log();
  EXPECT_NE(std::string::npos, text.find("Initiating scheduled backup"));
  EXPECT_NE(std::string::npos, text.find("Checking for upgrade"));
  EXPECT_NE(std::string::npos, text.find("Stopped vorn_scheduler"));
}

TEST_F(SchedulerLoopTest, ContinuousModeFirstRunsDelayMinutesAfterTheStart) {
  state->settings.config.schedule = 0;
  state->settings.config.delay = 3;
  state->settings.config.blockupgrade = 1;
  TestClock clock;
  run(clock, 200);
  expectOneLaunchIn(clock, kMonday1429 + 180, kMonday1429 + 182);
  ASSERT_TRUE(service::waitEngineSpawns(std::chrono::seconds(30)));
  EXPECT_EQ(ownNice() + " -upload\n", calls());
  EXPECT_NE(std::string::npos, log().find("Initiating continuous backup"));
}

// What keeps the loop from launching, each in a program folder of its own;
// "Upgraded" is set before the start (the loop clears it) and, where the
// case says, again while the loop runs, as the engine's upgrade sets it.
TEST_F(SchedulerLoopTest, UpgradeExitWizardAndWaitUntilDate) {
  struct Case {
    const char* name;
    bool ini, marker, upgradeWhileRunning, waitTomorrow;
    int result;
    bool launched;
    const char* logged;
  } cases[] = {
      {"plain", true, false, false, false, service::kSchedulerStopped, true, "Initiating continuous backup"},
      {"upgraded", true, false, true, false, service::kSchedulerUpgraded, false,
       "Exiting so can be upgraded by service control panel"},
      {"wizard running", true, true, true, false, service::kSchedulerStopped, false, "Stopped vorn_scheduler"},
      {"not set up", false, false, false, false, service::kSchedulerStopped, false, "Stopped vorn_scheduler"},
      {"waiting", true, false, false, true, service::kSchedulerStopped, false, "Waiting until [15/12/2026]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    installFake(folder.path());
    service::setServiceLogFile(folder.file("vorn_scheduler.log"));
    platform::setRegistryFile(folder.file("vorn.reg"));
    state = makeState(folder.path());
    if (c.ini) writeFile(folder.file("vorn.ini"), "[Info]\norganization=acme\n");
    if (c.marker) writeFile(folder.file(service::kWizardMarkerFile), "");
    state->settings.config.schedule = 0;
    state->settings.config.delay = 1;
    state->settings.config.blockupgrade = 1;
    if (c.waitTomorrow) {
      state->settings.config.waituntilday = 15;
      state->settings.config.waituntilmonth = 12;
      state->settings.config.waituntilyear = 2026;
    }
    ASSERT_EQ(0u, platform::regSetDword(state->id.softwareKey, "Upgraded", 1));
    TestClock clock;
    clock.stopWhen = [&](int64_t now) {
      if (c.upgradeWhileRunning && now >= kMonday1429 + 30 && upgraded() == 0) {
        EXPECT_EQ(0u, platform::regSetDword(state->id.softwareKey, "Upgraded", 1));
      }
      return false;
    };
    EXPECT_EQ(c.result, run(clock, 5 * 60));
    EXPECT_EQ(c.launched, !clock.launches.empty());
    EXPECT_EQ(c.upgradeWhileRunning ? 1u : 0u, upgraded());
    ASSERT_TRUE(service::waitEngineSpawns(std::chrono::seconds(30)));
    std::string text;
    (void)platform::readWholeFile(folder.file("vorn_scheduler.log"), text);
    EXPECT_NE(std::string::npos, text.find(c.logged)) << text;
  }
}

// An "Upgraded" flag the start cannot clear keeps every later pass from
// launching (each one takes it for the exit after an upgrade): the start
// names the failure.
TEST_F(SchedulerLoopTest, AnUpgradeFlagThatCannotBeClearedIsAnError) {
  ASSERT_EQ(0u, platform::regSetDword(state->id.softwareKey, "Upgraded", 1));
  state->settings.config.schedule = 0;
  state->settings.config.delay = 1;
  state->settings.config.blockupgrade = 1;
  TestClock clock;
  {
    platform::FailNthCall failed(platform::SystemCall::kRename, 1, EIO, "vorn.reg");
    EXPECT_EQ(service::kSchedulerUpgraded, run(clock, 5 * 60));
    EXPECT_TRUE(failed.fired());
  }
  EXPECT_EQ(1u, upgraded());
  EXPECT_TRUE(clock.launches.empty());
  EXPECT_NE(std::string::npos, log().find("ERROR, could not clear the Upgraded registry value.")) << log();
}

TEST_F(SchedulerLoopTest, AnEngineWhoseFiguresFreezeForInactivityHoursIsStopped) {
  script("script", "print ready\nhang\n");
  auto engine = startUntil(dir.file("vorn"), {"-upload"}, "ready");
  state->settings.config.inactivity = 4;
  TestClock clock;
  clock.speed = 40;  // a pass of 1.5 s takes a minute
  int64_t endedAt = 0;
  clock.stopWhen = [&](int64_t now) {
    if (service::isRunningInternal("vorn", dir.path()) != 0) return false;
    endedAt = now;
    return true;
  };
  run(clock, 6 * 3600);
  ASSERT_NE(0, endedAt) << log();
  // Its first figures were seen on the first minute change after the start.
  EXPECT_GE(endedAt, kMonday1429 + 4 * 3600);
  EXPECT_LT(endedAt, kMonday1429 + 4 * 3600 + 180);
  platform::ExitStatus status;
  ASSERT_TRUE(platform::waitChild(*engine, platform::deadlineAfter(kPatienceSeconds), status));
  EXPECT_EQ(platform::exitStatusOfResult(platform::code(platform::Result::Closed)),
            status.exitCode);  // asked to end, and it did
  const std::string text = log();
  EXPECT_NE(std::string::npos, text.find("hangHours: 4"));
  EXPECT_NE(std::string::npos, text.find("engine_terminate [4]"));
  EXPECT_NE(std::string::npos, text.find("Stats, mem["));
}

// A hung engine that does not end when asked is killed, and never records
// its end: the service records the run as killed in status.db at once.
TEST_F(SchedulerLoopTest, AHungEngineThatHadToBeKilledIsRecordedAsKilledAtOnce) {
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(dir.file("status.db").c_str(), &db));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db,
                                    "CREATE TABLE Session (sessionID INTEGER, operation TEXT, stage TEXT, errors "
                                    "INTEGER, retcode INTEGER); INSERT INTO Session VALUES (76, 'upload', "
                                    "'completed', 0, 0); INSERT INTO Session VALUES (77, 'upload', 'backing up', 0, 0);",
                                    nullptr, nullptr, nullptr));
  // The running engine's note of its session, as it keeps it.
  ASSERT_EQ(0u, platform::regSetString(unendedSessionKey("vorn"), kUnendedSessionValue, "77"));
  script("script", "print ready\nignoreterm\nhang\n");
  auto engine = startUntil(dir.file("vorn"), {"-upload"}, "ready");
  state->settings.config.inactivity = 4;
  TestClock clock;
  clock.speed = 40;
  clock.stopWhen = [&](int64_t) { return service::isRunningInternal("vorn", dir.path()) == 0; };
  run(clock, 6 * 3600);
  platform::ExitStatus status;
  ASSERT_TRUE(platform::waitChild(*engine, platform::deadlineAfter(kPatienceSeconds), status));
  EXPECT_FALSE(status.exited) << "killed";
  std::string rows;
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(
                           db, "SELECT sessionID, stage, errors, retcode FROM Session ORDER BY sessionID;",
                           [](void* out, int n, char** values, char**) {
                             for (int i = 0; i < n; ++i) *static_cast<std::string*>(out) += std::string(i ? "|" : "") + values[i];
                             *static_cast<std::string*>(out) += "\n";
                             return 0;
                           },
                           &rows, nullptr));
  sqlite3_close(db);
  EXPECT_EQ("76|completed|0|0\n77|ended without its end (killed?)|1|765\n", rows);
  platform::RegValue note;
  EXPECT_NE(0u, platform::regGetValue(unendedSessionKey("vorn"), kUnendedSessionValue, note)) << "taken";
  EXPECT_NE(std::string::npos,
            log().find("The killed run of session 77 is recorded in status.db as \"ended without its end (killed?)\" "
                       "with code 765"))
      << log();
}

TEST_F(SchedulerLoopTest, AChangedIniIsReadAgainAndItsScheduleUsed) {
  // Weekdays at 03:00: nothing today until the INI says otherwise.
  state->settings.config.schedule = 1;
  state->settings.config.monfrihr = 3;
  state->settings.config.debug = 1;
  TestClock clock;
  bool written = false;
  clock.stopWhen = [&](int64_t now) {
    if (!written && now >= kMonday1429 + 60) {
      writeFile(dir.file("vorn.ini"), "[Info]\norganization=acme\n[Schedule]\nschedule=0\ndelay=2\nblockupgrade=1\n");
      written = true;
    }
    return false;
  };
  run(clock, 150);
  // Continuous every two minutes, counted from the loop's start.
  expectOneLaunchIn(clock, kMonday1429 + 120, kMonday1429 + 122);
  EXPECT_NE(std::string::npos, log().find("Re-loading, \"" + dir.file("vorn.ini") + "\""));
}

// An INI that names no organization would make every run fail: nothing is
// launched while the file is so, and the backup that fell due meanwhile
// runs once the file names one again, logged as late with why.
TEST_F(SchedulerLoopTest, NothingIsLaunchedWhileTheIniNamesNoOrganization) {
  state->settings.config.organization = "acme";
  state->settings.config.schedule = 0;
  state->settings.config.delay = 2;
  state->settings.config.blockupgrade = 1;
  const std::string schedule = "[Schedule]\nschedule=0\ndelay=2\nblockupgrade=1\n";
  TestClock clock;
  int step = 0;
  clock.stopWhen = [&](int64_t now) {
    if (step == 0 && now >= kMonday1429 + 30) {
      writeFile(dir.file("vorn.ini"), "[Info]\n" + schedule);
      ++step;
    } else if (step == 1 && now >= kMonday1429 + 300) {
      writeFile(dir.file("vorn.ini"), "[Info]\norganization=acme\n" + schedule);
      ++step;
    }
    return false;
  };
  run(clock, 400);
  expectOneLaunchIn(clock, kMonday1429 + 300, kMonday1429 + 305);
  const std::string text = log();
  EXPECT_NE(std::string::npos, text.find("names no organization (key organization of [Info] is missing)")) << text;
  EXPECT_NE(std::string::npos, text.find("late: the settings file named no organization when it fell due")) << text;
}

// Whole seconds between consecutive launches.
std::vector<int64_t> gaps(const TestClock& clock) {
  std::vector<int64_t> out;
  for (size_t i = 1; i < clock.launches.size(); ++i) out.push_back(clock.launches[i] - clock.launches[i - 1]);
  return out;
}

// The wall clock set back three hours: continuous backups keep their hourly
// pace, by the steady clock.
TEST_F(SchedulerLoopTest, AClockSetBackKeepsTheIntervalsPace) {
  state->settings.config.schedule = 0;
  state->settings.config.delay = 60;
  state->settings.config.blockupgrade = 1;
  TestClock clock;
  clock.stopWhen = [&](int64_t now) {
    if (now >= kMonday1429 + 90 * 60 && clock.wallOffsetMs == 0) clock.wallOffsetMs = -3 * 3600 * 1000;
    return false;
  };
  run(clock, 3 * 3600 + 30 * 60);
  ASSERT_EQ(3u, clock.launches.size()) << log();
  for (int64_t gap : gaps(clock)) {
    EXPECT_GE(gap, 3600);
    EXPECT_LT(gap, 3600 + 60);
  }
  EXPECT_NE(std::string::npos, log().find("The clock was set back by 180 min")) << log();
}

// The wall clock set forward five hours while the engine is quiet: four
// minutes of quiet are not four hours, and the engine is left alone.
TEST_F(SchedulerLoopTest, AClockSetForwardKillsNoHealthyEngine) {
  script("restore", "print ready\nhang\n");
  auto engine = startUntil(dir.file("vorn"), {"-restore"}, "ready");
  state->settings.config.inactivity = 4;
  TestClock clock;
  clock.stopWhen = [&](int64_t now) {
    if (now >= kMonday1429 + 60 && clock.wallOffsetMs == 0) clock.wallOffsetMs = 5 * 3600 * 1000;
    return false;
  };
  run(clock, 5 * 60);
  EXPECT_NE(0, service::isRunningInternal("vorn", dir.path()));
  const std::string text = log();
  EXPECT_EQ(std::string::npos, text.find("engine_terminate [4]")) << text;
  EXPECT_NE(std::string::npos, text.find("The clock was set forward by 300 min")) << text;
  (void)platform::stopChild(*engine, std::chrono::seconds(5));
}

// Berlin goes from 02:00 to 03:00 on Sunday 29 March 2026: the weekend
// backup set for 02:30 runs once after the change, and the log says why.
TEST_F(SchedulerLoopTest, AStartInTheClockChangeRunsOnceAfterIt) {
  ZoneScope berlin("Europe/Berlin");
  state->settings.config.schedule = 2;
  state->settings.config.satsunhr = 2;
  state->settings.config.satsunmin = 30;
  state->settings.config.blockupgrade = 1;
  TestClock clock;
  constexpr int64_t kSunday0150 = 1774745400;  // 00:50 UTC, 01:50 in Berlin
  clock.ms = kSunday0150 * 1000;
  run(clock, 3 * 3600);
  // 03:30 in Berlin, 01:30 UTC.
  expectOneLaunchIn(clock, kSunday0150 + 40 * 60, kSunday0150 + 42 * 60);
  EXPECT_NE(std::string::npos,
            log().find("Initiating scheduled backup set for 02:30 on 2026/03/29, late: its time did not occur that "
                       "day (the clocks went forward)"))
      << log();
}

// A long restore runs through the weekday minute: the backup runs once
// when it has ended, and the log says why it is late.
TEST_F(SchedulerLoopTest, AStartDuringARunningEngineRunsOnceAfterIt) {
  script("restore", "print ready\nhang\n");
  auto engine = startUntil(dir.file("vorn"), {"-restore"}, "ready");
  state->settings.config.schedule = 1;
  state->settings.config.monfrihr = 14;
  state->settings.config.monfrimin = 30;
  state->settings.config.blockupgrade = 1;
  TestClock clock;
  clock.stopWhen = [&](int64_t now) {
    if (now >= kMonday1429 + 31 * 60 && !engine->reaped()) (void)platform::stopChild(*engine, std::chrono::seconds(5));
    return false;
  };
  run(clock, 45 * 60);
  expectOneLaunchIn(clock, kMonday1429 + 31 * 60, kMonday1429 + 33 * 60);
  EXPECT_NE(std::string::npos,
            log().find("Initiating scheduled backup set for 14:30 on 2026/12/14, late: an engine was running when it "
                       "fell due"))
      << log();
}

// A service restarted every 100 s with delay 2 still backs up: delay counts
// from its first start after the last backup, not from each start.
TEST_F(SchedulerLoopTest, DelayCountsFromTheFirstStartAfterTheLastBackup) {
  TestClock clock;
  std::vector<int64_t> launches;
  for (int start = 0; start < 4; ++start) {
    // Each stop lets go of the settings; each start has them again.
    state->settings.config.schedule = 0;
    state->settings.config.delay = 2;
    state->settings.config.blockupgrade = 1;
    clock.launches.clear();
    run(clock, 100);
    launches.insert(launches.end(), clock.launches.begin(), clock.launches.end());
  }
  // The second start backs up at 120 s and stops after the launch's pause,
  // at 300 s; the third start is the first after that backup.
  ASSERT_EQ(2u, launches.size()) << log();
  EXPECT_GE(launches[0], kMonday1429 + 120);
  EXPECT_LT(launches[0], kMonday1429 + 122);
  EXPECT_GE(launches[1], kMonday1429 + 420);
  EXPECT_LT(launches[1], kMonday1429 + 422);
}

// The upgrade check before a backup hangs (a stalled download): it is
// stopped at its time limit and the backup runs; the loop never waited.
TEST_F(SchedulerLoopTest, AHungUpgradeCheckIsStoppedAtItsLimit) {
  script("upgrade", "sleep 30000\n");
  state->settings.config.schedule = 0;
  state->settings.config.delay = 1;
  state->settings.config.inactivity = 168;
  state->upgradeCheckLimit = std::chrono::seconds(1);
  TestClock clock;
  clock.stopWhen = [&](int64_t) { return calls().find("-upload") != std::string::npos; };
  run(clock, 30 * 24 * 3600);
  ASSERT_TRUE(service::waitEngineSpawns(std::chrono::seconds(30)));
  EXPECT_EQ(0u, calls().find(ownNice() + " -upgrade\n" + ownNice() + " -upload\n")) << calls();
  EXPECT_NE(std::string::npos, log().find("The upgrade check did not end within 1 s and was stopped")) << log();
}

}  // namespace
}  // namespace vorn::test
