// Catalogue dates: Windows FILETIME values (100-ns units since 1601-01-01)
// in local standard time, made from POSIX times.
//
// A FILETIME is held signed, as the catalogues store it (SQLite INTEGER): a
// date before 1601 is a negative value, never a wrapped-around far future,
// and every division rounds down so that such a date falls on its own day.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace vorn {

constexpr int64_t kFileTimeTicksPerSecond = 10000000;
constexpr int64_t kFileTimeUnixEpochSeconds = 11644473600;  // 1601-01-01 .. 1970-01-01
// A span of FILETIME units, to add to and compare with std::chrono lengths.
using FileTimeSpan = std::chrono::duration<int64_t, std::ratio<1, kFileTimeTicksPerSecond>>;

// UTC FILETIME of a POSIX time.
int64_t fileTimeFromPosix(int64_t seconds, int64_t nanoseconds = 0);
// Whole POSIX seconds of a FILETIME (rounded down).
int64_t posixSecondsFromFileTime(int64_t fileTime);
// The current time as a UTC FILETIME.
int64_t fileTimeNowUtc();

// The number of UTC day boundaries between fileTime and now; 0 when fileTime
// is not before today.
int64_t fileTimeAgeDays(int64_t fileTime, int64_t now);
int64_t fileTimeAgeDays(int64_t fileTime);

// A FILETIME broken down as it stands (no zone conversion), proleptic
// Gregorian calendar.
struct CivilTime {
  int year, month, day, hour, minute, second;
};
CivilTime civilFromFileTime(int64_t fileTime);
// "YYYY/MM/DD hh:mm:ss" of a FILETIME as it stands; "" for 0 (no date).
std::string fileTimeText(int64_t fileTime);
// The inverse, for a date that exists (see isCivilDate).
int64_t fileTimeFromCivil(const CivilTime& t);
// The date exists in the proleptic Gregorian calendar and the time of day is
// within 00:00:00 to 23:59:59.
bool isCivilDate(const CivilTime& t);

// UTC -> local standard time: the zone's standard offset is added whatever
// the season of the date or of the present, so a stored date never moves by
// an hour when daylight saving time begins or ends between scans.
int64_t toLocalFileTime(int64_t utcFileTime);
// UTC -> the local time of that instant by the zone's rules for its date
// (daylight saving time included). Non-zero on success, 0 when it fails.
[[nodiscard]] int toLocalFileTimeTZ(int64_t utcFileTime, int64_t& localFileTime);

// Equality of two catalogue dates; with INI fuzzydates they are compared
// after a right shift by 11 bits (204.8 microseconds).
bool sameCatalogueDate(int64_t a, int64_t b, bool fuzzy);

}  // namespace vorn
