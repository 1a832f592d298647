// Blackout windows by an injected clock, and the short byte counts.
#include "engine/runs/blackout.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/config/settings.h"
#include "engine/foundation/time/clock.h"
#include "engine/foundation/time/file_time.h"

namespace vorn {
namespace {

enum Day { kSun, kMon, kTue, kWed, kThu, kFri, kSat };

// The local time on that day of the week starting Sunday 2026-01-04.
std::tm at(int weekday, int hour, int minute) {
  std::tm t{};
  t.tm_year = 126;
  t.tm_mday = 4 + weekday;
  t.tm_wday = weekday;
  t.tm_hour = hour;
  t.tm_min = minute;
  return t;
}

class Blackout : public ::testing::Test {
 protected:
  void SetUp() override {
    s->run.clock.nowUtc = [this] {
      std::tm local = now;
      local.tm_isdst = -1;
      return fileTimeFromPosix(std::mktime(&local));
    };
    setBlackoutSleep(s->run, [this](int ms) {
      sleeps.push_back(ms);
      if (onSleep) onSleep();
    });
    s->run.sinks.runStatus = {[this](Settings&, const std::string& stage, int) {
                                stages.push_back(stage);
                                return 0;
                              },
                              [] { return 0; }, nullptr};
    // A weekday night window and a weekend morning one.
    s->config.pausemonfrihr = 22;
    s->config.monfrihr = 6;
    s->config.pausesatsunhr = 10;
    s->config.satsunhr = 12;
    s->config.maxupspeed = 400;
    s->config.pausespeed = 64;
  }
  std::unique_ptr<Settings> s = std::make_unique<Settings>();
  std::tm now = at(kWed, 12, 0);
  std::vector<int> sleeps;
  std::vector<std::string> stages;
  std::function<void()> onSleep;
};

TEST_F(Blackout, WindowsMatchByDayAndMinuteAcrossMidnight) {
  struct Case {
    int pause;
    std::tm t;
    bool inside;
    int endHour;
  };
  const Case cases[] = {
      {1, at(kWed, 23, 30), true, 6},   // evening part of the night window
      {1, at(kThu, 1, 0), true, 6},     // morning part, the window of Wednesday night
      {1, at(kWed, 22, 0), true, 6},    // the start minute belongs to the window
      {1, at(kWed, 21, 59), false, 0},  //
      {1, at(kThu, 6, 0), false, 0},    // the end minute does not
      {1, at(kSat, 1, 0), true, 6},     // Friday night runs into Saturday
      {1, at(kMon, 1, 0), false, 0},    // Sunday night is a weekend night
      {1, at(kSat, 23, 0), false, 0},   // no weekday window on Saturday evening
      {1, at(kSat, 11, 0), false, 0},   // weekend window not enabled
      {2, at(kSat, 11, 0), true, 12},   //
      {2, at(kSun, 12, 0), false, 0},   //
      {2, at(kWed, 23, 0), false, 0},   // weekday window not enabled
      {3, at(kSun, 10, 0), true, 12},   //
      {0, at(kWed, 23, 0), false, 0},   // nothing enabled
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "pause " << c.pause << " day " << c.t.tm_wday << " " << c.t.tm_hour << ":"
                                      << c.t.tm_min);
    s->config.pause = c.pause;
    int endHour = -1, endMinute = -1;
    EXPECT_EQ(insideBlackoutWindow(s->config, c.t, endHour, endMinute), c.inside);
    if (c.inside) {
      EXPECT_EQ(endHour, c.endHour);
    }
  }
  // A window that starts where it ends is empty.
  s->config.pause = 1;
  s->config.monfrihr = 22;
  int h = 0, m = 0;
  for (int hour : {21, 22, 23, 3}) EXPECT_FALSE(insideBlackoutWindow(s->config, at(kWed, hour, 0), h, m)) << hour;
}

// A slowdown window lowers every transfer's share of the limit for as long
// as it lasts and gives the normal limit back afterwards.
TEST_F(Blackout, SlowdownThrottlesWhileInsideAndRestoresAfter) {
  s->config.pause = 1;
  now = at(kWed, 23, 30);
  EXPECT_EQ(handleblackout(*s, 4, true), 0);
  EXPECT_EQ(s->run.uploadThrottle.load(), 16);
  EXPECT_EQ(blackoutState(s->run), 2);
  const std::string text =
      "Inside slowdown period, throttling upload speed at 64 KB/s until 06:00 local (military) time";
  EXPECT_EQ(blackoutText(s->run), text);
  now = at(kThu, 1, 0);
  handleblackout(*s, 4, true);
  EXPECT_EQ(blackoutText(s->run), text);
  EXPECT_EQ(s->run.uploadThrottle.load(), 16);

  now = at(kThu, 6, 0);
  handleblackout(*s, 4, true);
  EXPECT_EQ(blackoutState(s->run), 0);
  EXPECT_EQ(blackoutText(s->run), "");
  EXPECT_EQ(s->run.uploadThrottle.load(), 100);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_TRUE(stages.empty());
}

// A pause window holds the caller in 30-second steps until it is over, or
// until the run is cancelled.
TEST_F(Blackout, PauseWaitsUntilTheWindowEndsOrTheRunStops) {
  s->config.pause = 1;
  s->config.pausespeed = 0;
  now = at(kFri, 23, 0);
  int steps = 0;
  onSleep = [&] {
    EXPECT_EQ(blackoutState(s->run), 1);
    EXPECT_EQ(blackoutText(s->run), "Inside blackout period, paused until 06:00 local (military) time");
    if (++steps == 3) now = at(kSat, 6, 0);
  };
  EXPECT_EQ(handleblackout(*s, 1, true), 0);
  EXPECT_EQ(sleeps, std::vector<int>({30000, 30000, 30000}));
  EXPECT_EQ(stages, std::vector<std::string>{"inside blackout period, paused until 06:00 local (military) time"});
  EXPECT_EQ(blackoutState(s->run), 0);
  EXPECT_EQ(blackoutText(s->run), "");

  sleeps.clear();
  now = at(kMon, 22, 30);
  onSleep = [&] { s->run.cancelFlag = 1; };
  EXPECT_EQ(handleblackout(*s, 1, true), 0);
  EXPECT_EQ(sleeps.size(), 1u);
  s->run.cancelFlag = 0;
}

TEST(FormatSizeCompact, WholeUnitsAndRoundedFractions) {
  struct Case {
    int powersoftwo;
    uint64_t count;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, "0"},
      {0, 999, "999"},
      {0, 1000, "1K"},
      {0, 999999, "999K"},
      {0, 1500000, "1.5M"},
      {0, 1949999, "1.9M"},
      {0, 1999999, "2.0M"},
      {0, 2050000000, "2.05G"},
      {0, 1999999999, "2.00G"},
      {0, 5000000000000ULL, "5000.00G"},
      {1, 1023, "1023"},
      {1, 1024, "1K"},
      {1, 1572864, "1.5M"},
      {1, 1073741824, "1.00G"},
  };
  Settings s;
  for (const Case& c : cases) {
    s.config.powersoftwo = c.powersoftwo;
    EXPECT_EQ(formatSizeCompact(s.config, c.count), c.text) << c.count;
  }
}

}  // namespace
}  // namespace vorn
