// The local time zone, as the catalogue dates need it.
#pragma once
#include <cstdint>

namespace platform {

// Seconds east of UTC of the zone's standard time (daylight saving time never
// included). The zone is read from TZ or /etc/localtime and read again only
// when TZ changes.
[[nodiscard]] int64_t standardUtcOffsetSeconds();

// Seconds east of UTC in force at the given instant (seconds since 1970), by
// the zone's rules for that date, daylight saving time included. False when
// the instant cannot be converted.
[[nodiscard]] bool utcOffsetAt(int64_t unixSeconds, int64_t& offsetSeconds);

}  // namespace platform
