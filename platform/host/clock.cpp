/*
 * Combines whole seconds and truncated nanoseconds into milliseconds; a failed clock read gives 0.
 */
#include "platform/host/clock.h"

#include <time.h>

namespace platform {

uint64_t millisecondsSinceBoot() {
  struct timespec ts;
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace platform
