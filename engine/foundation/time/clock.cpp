/*
 * Reads the time from a Clock's own function or, when that is empty, from the system. The POSIX
 * and local forms derive from clockNowUtc, so a replaced clock moves them all.
 */
#include "engine/foundation/time/clock.h"

#include "engine/foundation/time/file_time.h"

namespace vorn {

int64_t clockNowUtc(const Clock& clock) { return clock.nowUtc ? clock.nowUtc() : fileTimeNowUtc(); }

std::time_t clockNowPosix(const Clock& clock) {
  return static_cast<std::time_t>(posixSecondsFromFileTime(clockNowUtc(clock)));
}

std::tm clockLocalTime(const Clock& clock) {
  const std::time_t now = clockNowPosix(clock);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

Clock fixedClock(int64_t utcFileTime) {
  return Clock{[utcFileTime] { return utcFileTime; }};
}

}  // namespace vorn
