// The clock of the operation progress monitor: times as counts of 100-ns
// units since 1601 of local broken-down times, the row dates of status.db,
// and the remaining-time text.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/foundation/time/clock.h"

namespace vorn::console {

constexpr uint64_t kTicksPerSecond = 10000000ULL;

// Now by the clock (the service's), as the local time reads.
uint64_t localNowTicks(const vorn::Clock& clock);
// A row date "YYYY-MM-DD HH:MM:SS" (local time) as ticks; nothing when a
// field is out of range (years 2013 to 2111).
std::optional<uint64_t> rowDateTicks(std::string_view date);
// The remaining time as "dd:hh:mm:ss", "hh:mm:ss" or "mm:ss"; nothing when
// it is under a second or more than six days.
std::optional<std::string> remainingText(uint64_t remaining);
// A session's start date spelled out: "March 5, 2024    14:07:09".
std::string spelledStartDate(std::string_view startdate);

}  // namespace vorn::console
