/*
 * Turns local broken-down times into counts of 100-ns units since 1601, and such counts or stored
 * dates into display text. Clock readings and row dates go through the same mktime conversion, so
 * the monitor can subtract one from the other to get elapsed time. Fields are cut from date texts
 * by fixed position, and separators are not checked. Nothing is kept between calls.
 */
#include "scheduler/console/monitor/progress_clock.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace vorn::console {

namespace {

constexpr uint64_t kEpochTo1601Seconds = 11644473600ULL;
constexpr uint64_t kMinute = 60 * kTicksPerSecond;
constexpr uint64_t kHour = 60 * kMinute;
constexpr uint64_t kDay = 24 * kHour;

uint64_t ticksOfLocal(std::tm& local) {
  // Lets mktime decide whether daylight saving applies; the zero left by an empty tm would declare
  // standard time and shift summer dates.
  local.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&local);
  return (static_cast<uint64_t>(seconds) + kEpochTo1601Seconds) * kTicksPerSecond;
}

// The decimal number at position from of the text, as atoi reads it.
int numberAt(std::string_view text, size_t from, size_t length) {
  // substr throws when it starts past the end, so a short text reads as zeros: a date without a
  // time means midnight.
  if (from >= text.size()) return 0;
  return std::atoi(std::string(text.substr(from, length)).c_str());
}

}  // namespace

uint64_t localNowTicks(const vorn::Clock& clock) {
  std::tm local = clockLocalTime(clock);
  return ticksOfLocal(local);
}

std::optional<uint64_t> rowDateTicks(std::string_view date) {
  const int year = numberAt(date, 0, 4), month = numberAt(date, 5, 2), day = numberAt(date, 8, 2);
  const int hour = numberAt(date, 11, 2), minute = numberAt(date, 14, 2), second = numberAt(date, 17, 2);
  // An empty or unreadable date gives year 0 and is turned away here.
  if (year < 2013 || year > 2111 || month < 0 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 69 || second < 0 || second > 59)
    return std::nullopt;
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  return ticksOfLocal(local);
}

std::optional<std::string> remainingText(uint64_t remaining) {
  uint64_t days = 0, hours = 0, minutes = 0, seconds = 0;
  // Each unit is split off only when exceeded, so exactly one second yields nothing. 93784 seconds
  // plus one tick become 1, 2, 3 and 4, shown as "01:02:03:04".
  if (remaining > kDay) days = remaining / kDay, remaining %= kDay;
  if (remaining > kHour) hours = remaining / kHour, remaining %= kHour;
  if (remaining > kMinute) minutes = remaining / kMinute, remaining %= kMinute;
  if (remaining > kTicksPerSecond) seconds = remaining / kTicksPerSecond;
  // Seven days or more give no text.
  if (days > 6) return std::nullopt;
  char text[64];
  if (days != 0)
    std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu:%02llu", static_cast<unsigned long long>(days),
                  static_cast<unsigned long long>(hours), static_cast<unsigned long long>(minutes),
                  static_cast<unsigned long long>(seconds));
  else if (hours != 0)
    std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(hours),
                  static_cast<unsigned long long>(minutes), static_cast<unsigned long long>(seconds));
  else if (minutes != 0 || seconds != 0)
    std::snprintf(text, sizeof text, "%02llu:%02llu", static_cast<unsigned long long>(minutes),
                  static_cast<unsigned long long>(seconds));
  else
    return std::nullopt;
  return std::string(text);
}

std::string spelledStartDate(std::string_view startdate) {
  static constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};
  const int year = numberAt(startdate, 0, 4), month = numberAt(startdate, 5, 2);
  // Reads to the end of the text; atoi stops at the blank after the day.
  const int day = numberAt(startdate, 8, std::string_view::npos);
  const std::string time(startdate.size() > 11 ? startdate.substr(11) : std::string_view());
  // December also serves months outside 1 to 12, keeping the index inside the array.
  const char* name = month >= 1 && month <= 11 ? kMonths[month - 1] : kMonths[11];
  char text[256];
  std::snprintf(text, sizeof text, "%s %d, %d    %s", name, day, year, time.c_str());
  return text;
}

}  // namespace vorn::console
