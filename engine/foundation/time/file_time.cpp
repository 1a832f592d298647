/*
 * Converts between FILETIME ticks of 100 ns, POSIX seconds and calendar fields, and derives ages,
 * texts and local times from them. Divisions that may meet a negative value go through floorDiv,
 * so times before an epoch round the same way as later ones.
 */
#include "engine/foundation/time/file_time.h"

#include <chrono>
#include <cstdio>

#include "platform/host/time_zone.h"

namespace vorn {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kFileTimeTicksPerDay = kSecondsPerDay * kFileTimeTicksPerSecond;

// C++ division rounds toward zero; this rounds down. floorDiv(-1, 100) is -1, where -1 / 100 is 0.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

int64_t fileTimeFromPosix(int64_t seconds, int64_t nanoseconds) {
  return (seconds + kFileTimeUnixEpochSeconds) * kFileTimeTicksPerSecond + floorDiv(nanoseconds, 100);
}

int64_t posixSecondsFromFileTime(int64_t fileTime) {
  return floorDiv(fileTime, kFileTimeTicksPerSecond) - kFileTimeUnixEpochSeconds;
}

int64_t fileTimeNowUtc() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  int64_t count = ns.count();
  // Split so that the nanoseconds are never negative: a count of -1 becomes second -1 and
  // 999999999 ns.
  return fileTimeFromPosix(floorDiv(count, 1000000000), count - floorDiv(count, 1000000000) * 1000000000);
}

// Counts UTC midnights passed, not spans of 24 hours: from 23:59 to 00:01 the next day is 1. A
// time in the future has age 0.
int64_t fileTimeAgeDays(int64_t fileTime, int64_t now) {
  const int64_t today = floorDiv(now, kFileTimeTicksPerDay), then = floorDiv(fileTime, kFileTimeTicksPerDay);
  return then < today ? today - then : 0;
}

int64_t fileTimeAgeDays(int64_t fileTime) { return fileTimeAgeDays(fileTime, fileTimeNowUtc()); }

std::string fileTimeText(int64_t fileTime) {
  // Zero stands for no time and gives an empty text, not the date in 1601.
  if (fileTime == 0) return "";
  const CivilTime t = civilFromFileTime(fileTime);
  char text[48];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return text;
}

CivilTime civilFromFileTime(int64_t fileTime) {
  const int64_t secs = floorDiv(fileTime, kFileTimeTicksPerSecond);
  const int64_t days = floorDiv(secs, kSecondsPerDay) - kFileTimeUnixEpochSeconds / kSecondsPerDay;
  const int secOfDay = static_cast<int>(secs - floorDiv(secs, kSecondsPerDay) * kSecondsPerDay);
  // Days since 1970-01-01 to a proleptic Gregorian date.
  const int64_t z = days + 719468;
  // Years are counted from 1 March here, which puts the leap day last, and 400 of them make an era
  // of 146097 days. For 1970-01-01 z is 719468: era 4, doe 135080, yoe 369, doy 306 and mp 10,
  // hence day 1, month 1 and year 369 + 1600 + 1.
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
  return {year, month, day, secOfDay / 3600, secOfDay / 60 % 60, secOfDay % 60};
}

// Does not refuse a bad date, so unchecked fields belong in isCivilDate first. Ticks below a
// second are not restored after civilFromFileTime.
int64_t fileTimeFromCivil(const CivilTime& t) {
  using namespace std::chrono;
  const sys_days date{year{t.year} / month{static_cast<unsigned>(t.month)} / day{static_cast<unsigned>(t.day)}};
  const int64_t secs = int64_t{date.time_since_epoch().count()} * kSecondsPerDay + kFileTimeUnixEpochSeconds +
                       int64_t{t.hour} * 3600 + int64_t{t.minute} * 60 + t.second;
  return secs * kFileTimeTicksPerSecond;
}

bool isCivilDate(const CivilTime& t) {
  using namespace std::chrono;
  // Tested before the casts, as chrono keeps month and day in a byte and a value such as 257 could
  // wrap into range.
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31) return false;
  const year_month_day ymd{year{t.year}, month{static_cast<unsigned>(t.month)}, day{static_cast<unsigned>(t.day)}};
  return ymd.ok() && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 && t.second >= 0 &&
         t.second <= 59;
}

// Adds the zone's standard offset whatever the date, while toLocalFileTimeTZ asks for the offset
// at that very instant.
int64_t toLocalFileTime(int64_t utcFileTime) {
  return utcFileTime + platform::standardUtcOffsetSeconds() * kFileTimeTicksPerSecond;
}

int toLocalFileTimeTZ(int64_t utcFileTime, int64_t& localFileTime) {
  localFileTime = 0;
  int64_t offset = 0;
  // On failure the result is 0 and localFileTime stays 0.
  if (!platform::utcOffsetAt(posixSecondsFromFileTime(utcFileTime), offset)) return 0;
  localFileTime = utcFileTime + offset * kFileTimeTicksPerSecond;
  return 1;
}

bool sameCatalogueDate(int64_t a, int64_t b, bool fuzzy) { return fuzzy ? (a >> 11) == (b >> 11) : a == b; }

}  // namespace vorn
