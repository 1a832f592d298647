// The system's millisecond tick count.
#pragma once
#include <cstdint>

namespace platform {

// Milliseconds since the computer started, time asleep included
// (CLOCK_BOOTTIME); the tick count that temporary names and the boot time
// are derived from.
[[nodiscard]] uint64_t millisecondsSinceBoot();

}  // namespace platform
