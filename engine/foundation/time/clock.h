// The wall clock of a run. A run reads the time of day from one clock, the
// one in its context (Settings::run.clock): the merge's and the retention's
// "now", the blackout windows, today's selection list and the listings'
// progress minute. Left empty it is the system's; a test puts a clock of its
// own there to stand the run on the day and time it needs.
#pragma once
#include <cstdint>
#include <ctime>
#include <functional>

namespace vorn {

struct Clock {
  // The time now as a UTC FILETIME (file_time.h); empty: the system's.
  std::function<int64_t()> nowUtc;
};

// The time now by the clock: a UTC FILETIME, whole POSIX seconds, and the
// local broken-down time.
int64_t clockNowUtc(const Clock& clock);
std::time_t clockNowPosix(const Clock& clock);
std::tm clockLocalTime(const Clock& clock);

// A clock that stands at one instant (a UTC FILETIME).
Clock fixedClock(int64_t utcFileTime);

}  // namespace vorn
