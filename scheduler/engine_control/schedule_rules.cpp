#include "scheduler/engine_control/schedule_rules.h"

namespace vorn::service {

namespace {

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

Launch dueLaunch(const ScheduleValues& v, const std::tm& now, int64_t nowSeconds, int64_t lastLaunchSeconds) {
  if (v.schedule == 0) return (nowSeconds - lastLaunchSeconds) / 60 >= v.delay ? Launch::Continuous : Launch::None;
  const int minute = now.tm_hour * 60 + now.tm_min;
  if ((v.schedule & 1) && isWeekday(now)) {
    const int at = v.monfrihr * 60 + v.monfrimin;
    return minute == at || minute == at + 1 ? Launch::Scheduled : Launch::None;
  }
  if ((v.schedule & 2) && !isWeekday(now)) {
    const int at = v.satsunhr * 60 + v.satsunmin;
    return minute >= at - 1 && minute <= at + 1 ? Launch::Scheduled : Launch::None;
  }
  return Launch::None;
}

bool waitingUntil(const ScheduleValues& v, const std::tm& now) {
  const std::time_t today = localMidnight(now.tm_mday, now.tm_mon + 1, now.tm_year + 1900);
  const std::time_t wait = localMidnight(v.waituntilday, v.waituntilmonth, v.waituntilyear);
  return today != -1 && wait != -1 && wait > today;
}

}  // namespace vorn::service
