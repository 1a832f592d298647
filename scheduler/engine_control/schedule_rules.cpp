/*
 * Turns a copy of the schedule's settings and a given time into launch decisions, with no state
 * kept between calls. Weekday and weekend starts are found by walking back through local dates,
 * continuous mode by dividing elapsed time, and the wait-until date by comparing midnights. The
 * caller remembers which start it has served.
 */
#include "scheduler/engine_control/schedule_rules.h"

namespace vorn::service {

namespace {

constexpr int kDaysLookedBack = 8;

bool isWeekday(const std::tm& t) { return t.tm_wday >= 1 && t.tm_wday <= 5; }

// Midnight of a local date, as mktime makes it; -1 when it is no date.
std::time_t localMidnight(int day, int month, int year) {
  std::tm t{};
  t.tm_mday = day;
  t.tm_mon = month - 1;
  t.tm_year = year - 1900;
  t.tm_isdst = -1;
  const std::time_t made = std::mktime(&t);
  // mktime carries an impossible date into the next month: that is no date.
  if (made == -1 || t.tm_mday != day || t.tm_mon != month - 1 || t.tm_year != year - 1900) return -1;
  return made;
}

}  // namespace

ScheduleValues scheduleValuesOf(const SettingsConfig& config) {
  ScheduleValues v;
  v.schedule = config.schedule;
  v.monfrihr = config.monfrihr;
  v.monfrimin = config.monfrimin;
  v.satsunhr = config.satsunhr;
  v.satsunmin = config.satsunmin;
  v.delay = config.delay;
  v.waituntilday = config.waituntilday;
  v.waituntilmonth = config.waituntilmonth;
  v.waituntilyear = config.waituntilyear;
  v.inactivity = config.inactivity;
  v.debug = config.debug;
  return v;
}

ScheduledStart latestScheduledStart(const ScheduleValues& v, int64_t nowSeconds) {
  ScheduledStart latest;
  if (v.schedule == 0) return latest;
  std::tm today{};
  const std::time_t now = static_cast<std::time_t>(nowSeconds);
  if (localtime_r(&now, &today) == nullptr) return latest;
  for (int back = 0; back <= kDaysLookedBack; ++back) {
    // Noon of the day, which no clock change moves: its weekday.
    std::tm day = today;
    // May fall to zero or below; mktime then moves into the month before and sets tm_wday, which
    // the weekday test needs.
    day.tm_mday -= back;
    day.tm_hour = 12;
    day.tm_min = day.tm_sec = 0;
    day.tm_isdst = -1;
    if (std::mktime(&day) == -1) continue;
    const bool weekday = isWeekday(day);
    if (!((weekday && (v.schedule & 1)) || (!weekday && (v.schedule & 2)))) continue;
    ScheduledStart start;
    start.hour = weekday ? v.monfrihr : v.satsunhr;
    start.minute = weekday ? v.monfrimin : v.satsunmin;
    std::tm t = day;
    t.tm_hour = start.hour;
    t.tm_min = start.minute;
    t.tm_isdst = -1;
    const std::time_t at = std::mktime(&t);
    // With weekday starts at 22:00 and now Wednesday 10:00, today's start is still ahead and is
    // skipped, Tuesday's is taken, and older ones fail against latest.at.
    if (at == -1 || at > now || at <= latest.at) continue;
    start.at = at;
    // mktime has rewritten t: a 02:30 that the clocks jumped over comes back with another hour,
    // which gives the skip away.
    start.timeSkipped = t.tm_hour != start.hour || t.tm_min != start.minute;
    latest = start;
  }
  return latest;
}

// Only whole minutes count: with delay 180, 10799999 ms gives 179 and is not due, 10800000 ms
// gives 180 and is.
bool continuousDue(const ScheduleValues& v, int64_t elapsedMs) { return elapsedMs / 60000 >= v.delay; }

// The wait-until date, inactivity and debug are left out, so changing only those does not make the
// loop drop a start still owed.
bool sameTimes(const ScheduleValues& a, const ScheduleValues& b) {
  return a.schedule == b.schedule && a.monfrihr == b.monfrihr && a.monfrimin == b.monfrimin &&
         a.satsunhr == b.satsunhr && a.satsunmin == b.satsunmin && a.delay == b.delay;
}

bool waitingUntil(const ScheduleValues& v, const std::tm& now) {
  const std::time_t today = localMidnight(now.tm_mday, now.tm_mon + 1, now.tm_year + 1900);
  const std::time_t wait = localMidnight(v.waituntilday, v.waituntilmonth, v.waituntilyear);
  // Strictly later, so the date itself no longer waits; an invalid date gives -1 and holds nothing
  // back.
  return today != -1 && wait != -1 && wait > today;
}

}  // namespace vorn::service
