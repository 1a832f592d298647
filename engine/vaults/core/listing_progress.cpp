/*
 * Adds up a listing's lines and bytes as its pieces arrive and passes the totals on when the
 * minute changes. The last reported minute lives in the run's state under a lock, so listings of
 * the same run share it.
 */
#include "engine/vaults/core/listing_progress.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "engine/foundation/time/clock.h"
#include "engine/foundation/time/dates.h"

namespace vorn {

int listing_progress(Settings& s, int, const char* data, size_t length, uint64_t, uint64_t& lines, uint64_t& bytes,
                     bool) {
  if (data != nullptr) lines += static_cast<uint64_t>(std::count(data, data + length, '\n'));
  bytes += length;
  {
    RunState::ListingMinute& m = s.run.listingMinute;
    std::lock_guard<std::mutex> lock(m.lock);
    const std::string now = formatDateTimeA(clockLocalTime(s.run.clock));
    const std::string minute = now.substr(0, 16);
    if (minute == m.last) return 0;
    m.last = minute;
  }
  // The lock is released by now, so a slow progress sink does not hold up other listings.
  if (const auto& progress = s.run.sinks.storage.syncProgress) progress(s, lines, bytes);
  return 0;
}

}  // namespace vorn
