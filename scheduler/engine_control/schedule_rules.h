// When the scheduling loop launches a backup: the schedule's values, copied
// from the service's settings under the settings lock, and the rules that
// turn them and the local time into a decision.
#pragma once
#include <cstdint>
#include <ctime>

#include "engine/foundation/config/settings.h"

namespace vorn::service {

struct ScheduleValues {
  int32_t schedule = 0;  // bit 0 weekdays, bit 1 weekend; 0 continuous
  int32_t monfrihr = 0, monfrimin = 0, satsunhr = 0, satsunmin = 0;
  int32_t delay = 180;  // minutes between continuous runs
  int32_t waituntilday = 1, waituntilmonth = 1, waituntilyear = 2000;
  int32_t inactivity = 12;  // hours without change before a running engine counts as hung
  int32_t debug = 0;
};
ScheduleValues scheduleValuesOf(const SettingsConfig& config);

// One start of the weekday or weekend schedule.
struct ScheduledStart {
  int64_t at = 0;  // when it falls, POSIX seconds; 0: none
  int hour = 0, minute = 0;  // the local time it was set for
  // That time did not occur on its date (the clocks went forward over it):
  // the start falls when the clock shows it after the change.
  bool timeSkipped = false;
};

// The latest start at or before nowSeconds within the last eight days:
// Monday to Friday at monfri (bit 0), Saturday and Sunday at satsun (bit 1);
// none for continuous mode (schedule 0).
ScheduledStart latestScheduledStart(const ScheduleValues& v, int64_t nowSeconds);

// Continuous mode: delay whole minutes have passed since the reference.
bool continuousDue(const ScheduleValues& v, int64_t elapsedMs);

// The values that decide when a backup falls due are the same.
bool sameTimes(const ScheduleValues& a, const ScheduleValues& b);

// The waituntil date is a valid date later than today: nothing is launched
// before it.
bool waitingUntil(const ScheduleValues& v, const std::tm& now);

}  // namespace vorn::service
