#include "engine/foundation/time/dates.h"

#include <cstdio>

#include "platform/clock.h"
#include "platform/host.h"

namespace vorn {

namespace {

constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::tm brokenDown(std::time_t t, bool utc) {
  std::tm tm{};
  if (utc)
    gmtime_r(&t, &tm);
  else
    localtime_r(&t, &tm);
  return tm;
}

}  // namespace

std::tm currentTime(bool utc) { return brokenDown(std::time(nullptr), utc); }

std::string formatMailDate(const std::tm& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %d %s %d %02d:%02d:%02d", kDayNames[t.tm_wday % 7], t.tm_mday,
                kMonthNames[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}
std::string formatMailDate(bool utc) { return formatMailDate(currentTime(utc)); }

std::string formatDateTimeA(const std::tm& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}
std::string formatDateTimeA(bool utc) { return formatDateTimeA(currentTime(utc)); }

std::string formatTimestamp(const std::tm& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec);
  return buf;
}
std::string formatTimestamp() { return formatTimestamp(currentTime(false)); }

std::string formatBootTime() {
  // The kernel's own boot time is steadier than "now minus uptime", which
  // can move by a second between two calls.
  int64_t kernelBoot = platform::bootTimeEpoch();
  std::time_t boot = kernelBoot >= 0 ? static_cast<std::time_t>(kernelBoot)
                                     : std::time(nullptr) - static_cast<std::time_t>(platform::millisecondsSinceBoot() / 1000);
  return formatTimestamp(brokenDown(boot, false));
}

}  // namespace vorn
