#include "platform/host/time_zone.h"

#include <time.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace platform {

namespace {

// TZ and tzset's state are the process's: what was read of them is too.
std::mutex g_zoneLock;
bool g_zoneRead = false;
std::string g_zoneTZ;
int64_t g_standardOffset = 0;

// Re-reads the zone when TZ changed since the last look (tzset stats the
// zone file on every call, too dear for a scan of a million files).
// Caller holds g_zoneLock.
void refreshZone() {
  const char* tz = std::getenv("TZ");
  std::string now = tz ? std::string("=") + tz : std::string();
  if (g_zoneRead && now == g_zoneTZ) return;
  ::tzset();
  g_standardOffset = -static_cast<int64_t>(::timezone);
  g_zoneTZ = now;
  g_zoneRead = true;
}

}  // namespace

int64_t standardUtcOffsetSeconds() {
  std::lock_guard<std::mutex> guard(g_zoneLock);
  refreshZone();
  return g_standardOffset;
}

bool utcOffsetAt(int64_t unixSeconds, int64_t& offsetSeconds) {
  offsetSeconds = 0;
  {
    std::lock_guard<std::mutex> guard(g_zoneLock);
    refreshZone();
  }
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm local {};
  if (!::localtime_r(&t, &local)) return false;
  offsetSeconds = local.tm_gmtoff;
  return true;
}

}  // namespace platform
