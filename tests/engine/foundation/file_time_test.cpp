// Catalogue dates: FILETIME from POSIX times and local standard time, checked
// against the date tool for zones with and without daylight saving time.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <tuple>

#include "engine/foundation/time/file_time.h"
#include "support/test_support.h"

namespace vorn {
namespace {

// The date tool's UTC offset in seconds for the instant in the zone.
int64_t dateToolOffset(const char* tz, int64_t seconds) {
  std::string out;
  test::runShell("TZ='" + std::string(tz) + "' date -d @" + std::to_string(seconds) + " +%z", &out);
  int sign = out[0] == '-' ? -1 : 1;
  int hours = std::stoi(out.substr(1, 2)), minutes = std::stoi(out.substr(3, 2));
  return sign * (hours * 3600 + minutes * 60);
}

TEST(FileTime, FromPosixTimes) {
  EXPECT_EQ(fileTimeFromPosix(0), 116444736000000000LL);
  EXPECT_EQ(fileTimeFromPosix(1, 999999999), 116444736000000000LL + 19999999);
  EXPECT_EQ(fileTimeFromPosix(-1), 116444736000000000LL - 10000000);
  EXPECT_EQ(posixSecondsFromFileTime(fileTimeFromPosix(1700000000, 5)), 1700000000);
  EXPECT_EQ(posixSecondsFromFileTime(fileTimeFromPosix(-5, 100)), -5);
  int64_t now = fileTimeNowUtc();
  EXPECT_GT(now, fileTimeFromPosix(1700000000));
}

TEST(FileTime, LocalStandardTimeIgnoresDaylightSaving) {
  const int64_t winter = 1705320000;  // 2024-01-15 12:00 UTC
  const int64_t summer = 1721044800;  // 2024-07-15 12:00 UTC
  const char* zones[] = {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "CET-1CEST,M3.5.0,M10.5.0/3", "IST-5:30",
                         "AEST-10AEDT,M10.1.0,M4.1.0/3"};
  for (const char* tz : zones) {
    test::ZoneScope zone(tz);
    const int64_t standard = dateToolOffset(tz, winter) < dateToolOffset(tz, summer) ? dateToolOffset(tz, winter)
                                                                                      : dateToolOffset(tz, summer);
    for (int64_t t : {winter, summer}) {
      int64_t utc = fileTimeFromPosix(t);
      EXPECT_EQ(toLocalFileTime(utc), utc + standard * kFileTimeTicksPerSecond) << tz << " " << t;
      int64_t local = 0;
      ASSERT_NE(toLocalFileTimeTZ(utc, local), 0);
      EXPECT_EQ(local, utc + dateToolOffset(tz, t) * kFileTimeTicksPerSecond) << tz << " " << t;
    }
  }
}

// The calendar of a FILETIME at the edges of its range: 1601 itself, the
// moment before it (a negative value), before 1970, and the largest value.
TEST(FileTime, CalendarAtTheEdges) {
  struct Case {
    int64_t fileTime;
    CivilTime civil;
  };
  const Case cases[] = {
      {0, {1601, 1, 1, 0, 0, 0}},
      {-1, {1600, 12, 31, 23, 59, 59}},
      {fileTimeFromPosix(-86400 * 365 - 1), {1968, 12, 31, 23, 59, 59}},
      {fileTimeFromPosix(951782400), {2000, 2, 29, 0, 0, 0}},
      {INT64_MAX, {30828, 9, 14, 2, 48, 5}},
  };
  for (const Case& c : cases) {
    const CivilTime t = civilFromFileTime(c.fileTime);
    EXPECT_EQ(std::make_tuple(c.civil.year, c.civil.month, c.civil.day, c.civil.hour, c.civil.minute, c.civil.second),
              std::make_tuple(t.year, t.month, t.day, t.hour, t.minute, t.second))
        << c.fileTime;
  }
}

// Whole seconds come back from the calendar unchanged; dates that do not
// exist are told apart.
TEST(FileTime, CalendarRoundTripAndDatesThatDoNotExist) {
  for (int64_t fileTime : {int64_t{0}, fileTimeFromPosix(-86400 * 365 - 1), fileTimeFromPosix(951782400),
                           fileTimeFromPosix(1700000000), int64_t{INT64_MAX} / 10000000 * 10000000}) {
    const CivilTime t = civilFromFileTime(fileTime);
    EXPECT_TRUE(isCivilDate(t)) << fileTime;
    EXPECT_EQ(fileTimeFromCivil(t), fileTime);
  }
  const CivilTime absent[] = {{2023, 2, 29, 0, 0, 0}, {1900, 2, 29, 0, 0, 0}, {2024, 4, 31, 0, 0, 0},
                              {2024, 13, 1, 0, 0, 0}, {2024, 1, 1, 24, 0, 0}, {2024, 1, 1, 0, 60, 0}};
  for (const CivilTime& t : absent) EXPECT_FALSE(isCivilDate(t)) << t.year << "-" << t.month << "-" << t.day;
  EXPECT_TRUE(isCivilDate({2000, 2, 29, 23, 59, 59}));
}

TEST(FileTime, FuzzyDatesCompareAbove11Bits) {
  EXPECT_TRUE(sameCatalogueDate(4096, 4096 + 2047, true));
  EXPECT_FALSE(sameCatalogueDate(4095, 4096, true));  // straddles a multiple of 2048
  EXPECT_FALSE(sameCatalogueDate(4096, 4097, false));
}

}  // namespace
}  // namespace vorn
