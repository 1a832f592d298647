// Error texts, the marker extraction, the date texts, and the comparisons
// and hexadecimal decoding of text.
#include <gtest/gtest.h>

#include "engine/foundation/time/dates.h"
#include "engine/foundation/time/file_time.h"
#include "engine/foundation/log/error_text.h"
#include "engine/foundation/text/text.h"
#include "engine/foundation/text/text_extract.h"
#include "foundation_test_helpers.h"
#include "platform/errors.h"

using namespace vorn;

TEST(ErrorText, SystemErrorDescriptions) {
  // The codes use Windows numbering while the descriptions are the system's own: 2 and 112 are
  // matched to the texts for a missing file and a full disk. A code without a match, such as 1920,
  // leaves the brackets empty.
  EXPECT_EQ("CreateFile(7) failed with Microsoft Windows System Error 2: Description:[No such file or directory]",
            formatSystemError(2, "CreateFile", 7));
  EXPECT_EQ("open(-1) failed with Microsoft Windows System Error 112: Description:[No space left on device]",
            formatSystemError(112, "open", -1));
  EXPECT_EQ("x(0) failed with Microsoft Windows System Error 1920: Description:[]", formatSystemError(1920, "x", 0));
}

TEST(ErrorText, FileOpenMessages) {
  // Code 1920 has two rows because its output holds two separate pieces of text, and each row
  // searches for one.
  const std::pair<uint32_t, const char*> rows[] = {
      {2, "file no longer exists; unable to open file /d/f for backup."},
      {5, "access is denied (insufficient privileges), unable to open file /d/f for backup."},
      {32, "cannot access file /d/f because it is being exclusively used by another process, unable to open file for "
           "backup."},
      {33, "cannot access file /d/f because another process has locked a portion of the file, unable to open file "
           "for backup."},
      {53, "the network path was not found, unable to open file /d/f for backup."},
      {112, "the disk is full, unable to open file /d/f for backup."},
      {1920, "Unable to open file /d/f for backup because it is a place holder for a non-synced file residing in a "
             "cloud or missing or corrupt."},
      {1920, "Microsoft Windows System Error Code 1920."},
      {999, "unable to open file /d/f for backup because of Microsoft Windows System Error Code 999."},
  };
  for (const auto& [code, message] : rows) {
    SCOPED_TRACE(code);
    // The last error is set to a value other than most row codes, to tell two sources apart: the
    // "failed with" line reports this 5, while the explanation follows the code passed in. On
    // return the last error has become that code, and the given -42 is handed back for the caller
    // to return.
    platform::setLastError(5);
    int rc = 0;
    std::string log = vorn::test::captureOutput([&] { rc = logFileOpenError("CreateFileW", code, -42, "/d/f", "backup"); });
    EXPECT_EQ(-42, rc);
    EXPECT_EQ(code, platform::getLastError());
    EXPECT_NE(std::string::npos, log.find(message)) << log;
    EXPECT_NE(std::string::npos, log.find("CreateFileW(-42) failed with Microsoft Windows System Error 5")) << log;
  }
}

TEST(ExtractDelimited, MarkerAndTerminator) {
  const std::string page = "<html>your ip: '203.0.113.9' seen</html>";
  EXPECT_EQ("203.0.113.9", extractDelimited(page, "ip: '", '\'', 64));
  EXPECT_EQ("", extractDelimited("your ip: '203.0.113.9", "ip: '", '\'', 64));  // no closing quote
  EXPECT_EQ("", extractDelimited(page, "address: '", '\'', 64));
  // A value over the limit is refused whole rather than cut: the address has 11 characters and
  // only 5 are allowed.
  EXPECT_EQ("", extractDelimited(page, "ip: '", '\'', 5));  // longer than the caller takes
  // An empty value gives the same result as a missing marker, so callers cannot tell the two
  // apart.
  EXPECT_EQ("", extractDelimited("ip: ''", "ip: '", '\'', 5));
}

namespace {
// The trip through timegm and gmtime_r fills in the weekday, which the mail date prints and the
// plain fields do not supply. Both work in UTC, so the machine's time zone has no effect.
std::tm utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi, t.tm_sec = s;
  std::time_t secs = timegm(&t);
  gmtime_r(&secs, &t);
  return t;
}
int64_t unixOf(int y, int mo, int d, int h, int mi) {
  std::tm t = utc(y, mo, d, h, mi, 0);
  return timegm(&t);
}
}  // namespace

TEST(Dates, Formats) {
  std::tm t = utc(2025, 1, 5, 9, 7, 3);
  EXPECT_EQ("Sun, 5 Jan 2025 09:07:03", formatMailDate(t));
  EXPECT_EQ("2025-01-05 09:07:03", formatDateTimeA(t));
  EXPECT_EQ("20250105-090703", formatTimestamp(t));
  EXPECT_EQ("Wed, 31 Dec 2025 23:59:59", formatMailDate(utc(2025, 12, 31, 23, 59, 59)));
  EXPECT_TRUE(vorn::test::hasShape(formatBootTime(), "99999999-999999"));
  // Comparing the strings compares the times, because the digits have fixed widths and run from
  // year to second.
  EXPECT_LE(formatBootTime(), formatTimestamp());
  std::string mail = formatMailDate(true);  // "Ddd, D Mmm YYYY hh:mm:ss"
  // A shorter text would make size() - 13 wrap around and substr throw.
  ASSERT_GT(mail.size(), 13u);
  // The day has one or two digits, so the year and time are found by counting 13 characters back
  // from the end.
  EXPECT_TRUE(vorn::test::hasShape(mail.substr(mail.size() - 13), "9999 99:99:99")) << mail;
  EXPECT_EQ(", ", mail.substr(3, 2));
}

TEST(Dates, FileTimeAgeCountsUtcMidnights) {
  int64_t now = fileTimeFromPosix(unixOf(2025, 1, 5, 1, 0));
  EXPECT_EQ(1, fileTimeAgeDays(fileTimeFromPosix(unixOf(2025, 1, 4, 2, 0)), now));  // 23 h, midnight between
  now = fileTimeFromPosix(unixOf(2025, 1, 5, 23, 30));
  EXPECT_EQ(0, fileTimeAgeDays(fileTimeFromPosix(unixOf(2025, 1, 5, 0, 30)), now));  // 23 h, same day
  EXPECT_EQ(0, fileTimeAgeDays(fileTimeFromPosix(unixOf(2025, 1, 7, 0, 0)), now));   // the future
  // 2024 is a leap year, so 6 January 2024 to 5 January 2025 spans 365 midnights.
  EXPECT_EQ(365, fileTimeAgeDays(fileTimeFromPosix(unixOf(2024, 1, 6, 12, 0)), now));
  EXPECT_EQ(0, fileTimeAgeDays(fileTimeNowUtc()));
  // Before 1601 a FILETIME is negative: an old date, not a future one.
  EXPECT_EQ(1, fileTimeAgeDays(-1, 0));
  // The constant is one day in units of 100 nanoseconds. Days must be rounded down, not towards
  // zero: -1 belongs to day -1 and 0 to day 0, one midnight apart, whereas plain integer division
  // would put both in day 0.
  EXPECT_EQ(20, fileTimeAgeDays(-20 * 864000000000LL, 5));
  EXPECT_EQ(0, fileTimeAgeDays(0, -1));
}

// Folding by setting the bit 0x20 without first checking for a letter would fail here: '[' (0x5B)
// and '{' (0x7B) differ in just that bit, and so do the last bytes of the two accented letters.
TEST(TextPrefix, ComparesAsciiLettersWithoutCaseAndNothingElse) {
  struct Case {
    std::string_view text, prefix;
    bool starts;
  } cases[] = {
      {"HTTP/1.1 200 OK", "http/1.1 200 ok", true},
      {"ok\r\n", "OK", true},
      {"Transferring file", "transferring", true},
      {"anything", "", true},
      {"", "", true},
      {"O", "OK", false},         // shorter than the prefix
      {"OX", "OK", false},
      {" OK", "OK", false},       // no blanks skipped
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89", false},  // only ASCII letters fold
      {"[Ok", "{ok", false},      // '[' and '{' are one case bit apart, yet no letters
  };
  for (const Case& c : cases) EXPECT_EQ(c.starts, startsWithNoCase(c.text, c.prefix)) << c.text << " / " << c.prefix;
}

TEST(TextHex, DecodesPairsOfDigitsAndRefusesAnythingElse) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"", true, {}},
      {"00ff7Fa0", true, {0x00, 0xff, 0x7f, 0xa0}},
      {"09afAF", true, {0x09, 0xaf, 0xaf}},
      {"abc", false, {}},
      {"0g", false, {}},
      {"g0", false, {}},
      {"12 4", false, {}},
      {"1/", false, {}},  // the characters beside the digit ranges
      {":1", false, {}},
      {"@1", false, {}},
      {"`1", false, {}},
  };
  for (const Case& c : cases) {
    // Both outputs start with old content, so the checks also show that a success replaces it and
    // a refusal clears it.
    std::vector<uint8_t> bytes{1, 2};
    std::string text = "left over";
    EXPECT_EQ(c.ok, hexToBytes(c.text, bytes)) << c.text;
    EXPECT_EQ(c.ok, hexToBytes(c.text, text)) << c.text;
    // A refused text leaves nothing behind, not even the bytes before the fault.
    EXPECT_EQ(c.bytes, bytes) << c.text;
    // Built from a range because the decoded bytes may include 0, which would end a C string
    // early.
    EXPECT_EQ(std::string(c.bytes.begin(), c.bytes.end()), text) << c.text;
  }
  // Goes through all byte values, including those from 128 up, which are negative where char is
  // signed. Adding 32 turns A to F into lower case for the lookup; whatever is not found must give
  // -1.
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    const size_t at = std::string_view("0123456789abcdef").find(static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c));
    EXPECT_EQ(at == std::string_view::npos ? -1 : static_cast<int>(at), hexDigitValue(ch)) << c;
  }
}
