// The schedule's rules over a table of schedule bits, days and minutes.
#include <gtest/gtest.h>

#include "scheduler/engine_control/schedule_rules.h"
#include "support/test_support.h"

namespace vorn::test {
namespace {

// Seconds of a local time (the zone of the test).
int64_t local(int year, int month, int day, int hour, int minute) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

// The latest start at or before a time: weekdays (bit 0) at 14:30, the
// weekend (bit 1) at 09:00; both on a Monday go by the weekday time.
TEST(ScheduleRulesTest, TheLatestStartOfWeekdaysAndWeekend) {
  ZoneScope zone("UTC");
  struct Case {
    int32_t schedule;
    int day, hour, minute;  // December 2026: the 14th is a Monday
    int startDay, startHour, startMinute;  // 0: none
  } cases[] = {
      {1, 14, 14, 29, 11, 14, 30},  // Monday before the time: Friday's
      {1, 14, 14, 30, 14, 14, 30},
      {1, 19, 10, 0, 18, 14, 30},   // Saturday: Friday's
      {2, 19, 8, 59, 13, 9, 0},     // Saturday before the time: last Sunday's
      {2, 19, 9, 0, 19, 9, 0},
      {2, 21, 9, 0, 20, 9, 0},      // Monday: Sunday's
      {3, 14, 22, 0, 14, 14, 30},
      {3, 15, 9, 0, 14, 14, 30},
      {0, 14, 14, 30, 0, 0, 0},     // continuous: none
  };
  service::ScheduleValues v;
  v.monfrihr = 14;
  v.monfrimin = 30;
  v.satsunhr = 9;
  v.satsunmin = 0;
  for (const Case& c : cases) {
    v.schedule = c.schedule;
    const service::ScheduledStart start = service::latestScheduledStart(v, local(2026, 12, c.day, c.hour, c.minute));
    const int64_t expected = c.startDay == 0 ? 0 : local(2026, 12, c.startDay, c.startHour, c.startMinute);
    EXPECT_EQ(expected, start.at) << c.schedule << " on the " << c.day << " at " << c.hour << ":" << c.minute;
    EXPECT_FALSE(start.timeSkipped);
  }
}

// 02:30 does not occur on the day the clocks go forward: that day's start
// falls when the clock shows 03:30, and says so; on the day they go back it
// falls once.
TEST(ScheduleRulesTest, AStartInTheClockChangeFallsOnceAfterIt) {
  ZoneScope zone("Europe/Berlin");
  service::ScheduleValues v;
  v.schedule = 3;
  v.monfrihr = v.satsunhr = 2;
  v.monfrimin = v.satsunmin = 30;
  const service::ScheduledStart before = service::latestScheduledStart(v, local(2026, 3, 29, 1, 59));
  EXPECT_EQ(local(2026, 3, 28, 2, 30), before.at);
  const service::ScheduledStart gap = service::latestScheduledStart(v, local(2026, 3, 29, 3, 30));
  EXPECT_EQ(local(2026, 3, 29, 3, 30), gap.at);
  EXPECT_TRUE(gap.timeSkipped);
  EXPECT_EQ(2, gap.hour);
  EXPECT_EQ(30, gap.minute);
  EXPECT_EQ(before.at, service::latestScheduledStart(v, local(2026, 3, 29, 3, 29)).at);
  const service::ScheduledStart back = service::latestScheduledStart(v, local(2026, 10, 25, 4, 0));
  EXPECT_FALSE(back.timeSkipped);
  // 02:30 comes twice that night; the start is one of them.
  const int64_t first = local(2026, 10, 25, 1, 30) + 3600;
  EXPECT_TRUE(back.at == first || back.at == first + 3600) << back.at;
}

TEST(ScheduleRulesTest, ContinuousRunsCountWholeMinutesSinceTheReference) {
  service::ScheduleValues v;
  v.schedule = 0;
  v.delay = 180;
  EXPECT_FALSE(service::continuousDue(v, 0));
  EXPECT_FALSE(service::continuousDue(v, 180 * 60000 - 1));
  EXPECT_TRUE(service::continuousDue(v, 180 * 60000));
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
