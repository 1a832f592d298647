// The command line's argument conventions.
#include "engine/control/args/arguments.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace vorn;

// These tests pin down how lenient the parsers are with what a shell or script hands over.
// textArgument drops one leading quote but a whole run of trailing ones of either kind.
TEST(Arguments, Texts) {
  EXPECT_EQ("abc", textArgument("'abc'"));
  EXPECT_EQ("abc", textArgument("\"abc\"\"'"));
  EXPECT_EQ("'x", textArgument("\"'x"));  // only one leading quote goes
  EXPECT_EQ("", textArgument("''"));
  EXPECT_EQ("a b ", textArgument("a b "));
  // Here trailing spaces go along with double quotes, but a trailing single quote stays, as the
  // next line shows.
  EXPECT_EQ("/a b/", restoreSelectionArgument("\"/a b/ \" "));
  EXPECT_EQ("x'", restoreSelectionArgument("'x'"));
  EXPECT_EQ("/restore/", destinationArgument("/restore"));
  EXPECT_EQ("/r/", destinationArgument("'/r/'"));
  // An empty destination gets no slash, since that would turn it into the root folder.
  EXPECT_EQ("", destinationArgument("\"\""));
}

// Parsing stops at the first character that is no digit, gives 0 when there was none, and holds at
// the maximum instead of wrapping.
TEST(Arguments, Numbers) {
  EXPECT_EQ(5, numberArgument("5"));
  EXPECT_EQ(-12, numberArgument("  -12x"));
  EXPECT_EQ(7, numberArgument("+7"));
  EXPECT_EQ(0, numberArgument("abc"));
  EXPECT_EQ(0, numberArgument(""));
  EXPECT_EQ(INT64_MAX, numberArgument("99999999999999999999"));
}

TEST(Arguments, Dates) {
  struct Case {
    const char* text;
    bool valid;
    int64_t fileTime;
  };
  // 2024-01-31 12:00:00 is POSIX 1706702400; FILETIME counts from 1601.
  const int64_t jan31Noon = (1706702400LL + 11644473600LL) * 10000000LL;
  const Case cases[] = {
      {"2024-01-31+12:00:00", true, jan31Noon},
      {"2024/01/31 12.00.00", true, jan31Noon},  // any separators
      {"2024-01-31", true, jan31Noon - 12LL * 3600 * 10000000},  // missing fields are 0
      {"1601-01-01+00:00:00", true, 0},
      {"2024-02-29+23:59:59", true, (1709251199LL + 11644473600LL) * 10000000LL},
      {"2023-02-29+00:00:00", false, 0},
      {"2024-04-31+00:00:00", false, 0},
      {"2024-13-01+00:00:00", false, 0},
      {"2024-00-10+00:00:00", false, 0},
      {"2024-01-01+24:00:00", false, 0},
      {"1600-12-31+00:00:00", false, 0},
      {"garbage", false, 0},
  };
  for (const Case& c : cases) {
    // Starting at -1 proves that the 1601 case really writes its 0.
    int64_t value = -1;
    EXPECT_EQ(c.valid, dateArgument(c.text, value)) << c.text;
    if (c.valid) {
      EXPECT_EQ(c.fileTime, value) << c.text;
    }
  }
  int64_t value = 0;
  // The date takes 19 characters, so 45 spaces make 64, one past the limit.
  EXPECT_FALSE(dateArgument("2024-01-31+12:00:00" + std::string(45, ' '), value));  // over 63 characters
}
