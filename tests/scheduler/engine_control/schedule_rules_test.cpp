// The schedule's rules over a table of schedule bits, days and minutes.
#include <gtest/gtest.h>

#include "scheduler/engine_control/schedule_rules.h"
#include "support/test_support.h"

namespace vorn::test {
namespace {

using service::Launch;

enum Day { kSun, kMon, kTue, kWed, kThu, kFri, kSat };

std::tm at(int wday, int hour, int minute) {
  std::tm t{};
  t.tm_wday = wday;
  t.tm_hour = hour;
  t.tm_min = minute;
  return t;
}

TEST(ScheduleRulesTest, TheWindowsOfWeekdaysAndWeekend) {
  struct Case {
    int32_t schedule;
    int wday, hour, minute;
    Launch due;
  } cases[] = {
      // Weekdays at 14:30: that minute and the one after.
      {1, kMon, 14, 29, Launch::None},
      {1, kMon, 14, 30, Launch::Scheduled},
      {1, kFri, 14, 31, Launch::Scheduled},
      {1, kWed, 14, 32, Launch::None},
      {1, kSat, 14, 30, Launch::None},
      // Weekend at 09:00: the minute before to the minute after.
      {2, kSat, 8, 58, Launch::None},
      {2, kSat, 8, 59, Launch::Scheduled},
      {2, kSun, 9, 0, Launch::Scheduled},
      {2, kSun, 9, 1, Launch::Scheduled},
      {2, kSun, 9, 2, Launch::None},
      {2, kFri, 9, 0, Launch::None},
      // Both: a Monday goes by the weekday time only.
      {3, kMon, 22, 0, Launch::Scheduled},
      {3, kMon, 9, 0, Launch::None},
      {3, kSun, 9, 0, Launch::Scheduled},
      {3, kSun, 14, 30, Launch::None},
  };
  service::ScheduleValues v;
  for (const Case& c : cases) {
    v.schedule = c.schedule;
    v.monfrihr = c.schedule == 3 ? 22 : 14;
    v.monfrimin = c.schedule == 3 ? 0 : 30;
    v.satsunhr = 9;
    v.satsunmin = 0;
    EXPECT_EQ(c.due, service::dueLaunch(v, at(c.wday, c.hour, c.minute), 0, 0))
        << c.schedule << " day " << c.wday << " " << c.hour << ":" << c.minute;
  }
}

TEST(ScheduleRulesTest, ContinuousRunsCountWholeMinutesSinceTheLastLaunch) {
  service::ScheduleValues v;
  v.schedule = 0;
  v.delay = 180;
  const int64_t last = 1000000;
  EXPECT_EQ(Launch::None, service::dueLaunch(v, at(kMon, 0, 0), last, last));
  EXPECT_EQ(Launch::None, service::dueLaunch(v, at(kMon, 0, 0), last + 180 * 60 - 1, last));
  EXPECT_EQ(Launch::Continuous, service::dueLaunch(v, at(kMon, 0, 0), last + 180 * 60, last));
}

TEST(ScheduleRulesTest, WaitUntilHoldsOnlyForAValidLaterDate) {
  ZoneScope zone("UTC");
  std::tm today{};
  today.tm_year = 2026 - 1900;
  today.tm_mon = 11;
  today.tm_mday = 14;
  today.tm_hour = 23;
  today.tm_min = 59;
  struct Case {
    int day, month, year;
    bool waiting;
  } cases[] = {{15, 12, 2026, true},  {14, 12, 2026, false}, {13, 12, 2026, false},
               {1, 1, 2027, true},    {31, 2, 2027, false},  {0, 0, 0, false}};
  service::ScheduleValues v;
  for (const Case& c : cases) {
    v.waituntilday = c.day;
    v.waituntilmonth = c.month;
    v.waituntilyear = c.year;
    EXPECT_EQ(c.waiting, service::waitingUntil(v, today)) << c.day << "/" << c.month << "/" << c.year;
  }
}

}  // namespace
}  // namespace vorn::test
