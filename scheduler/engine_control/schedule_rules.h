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

enum class Launch { None, Scheduled, Continuous };

// The launch that is due now (local time) while no engine runs. Weekdays
// (bit 0, Monday to Friday): at the set minute or the minute after. Weekend
// (bit 1, Saturday and Sunday): from the minute before to the minute after.
// Continuous (schedule 0): once delay whole minutes have passed since the
// last launch.
Launch dueLaunch(const ScheduleValues& v, const std::tm& now, int64_t nowSeconds, int64_t lastLaunchSeconds);

// The waituntil date is a valid date later than today: nothing is launched
// before it.
bool waitingUntil(const ScheduleValues& v, const std::tm& now);

}  // namespace vorn::service
