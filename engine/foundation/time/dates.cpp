#include "engine/foundation/time/dates.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host/clock.h"
#include "platform/host/host.h"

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
// The throttles of the status rows ask for the time once per block or file,
// tens of thousands of times a second: the text of the current second is
// kept per thread and per zone rule, and made again when either moves on.
std::string formatDateTimeA(bool utc) {
  struct Made {
    std::time_t second = -1;
    bool utc = false;
    std::string zone, text;
  };
  thread_local Made made;
  const std::time_t now = std::time(nullptr);
  const char* zone = utc ? "" : std::getenv("TZ");
  if (zone == nullptr) zone = "";
  if (now != made.second || utc != made.utc || std::strcmp(zone, made.zone.c_str()) != 0) {
    made.text = formatDateTimeA(brokenDown(now, utc));
    made.second = now;
    made.utc = utc;
    made.zone = zone;
  }
  return made.text;
}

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
