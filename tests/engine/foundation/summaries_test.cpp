/*
 * Checks the wording of backup and restore messages by exact comparison, so a changed space or
 * plural fails a test. Sizes and durations come first because their texts are built into the
 * start, per-file and closing lines tested after them. Those functions return text and need only a
 * settings record, whose flags choose the unit base and the storage wording. The last test goes
 * through the logging calls instead and reads the session log back, where the same texts appear
 * with a label and HTML escaping.
 */
#include "engine/foundation/config/summaries.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/foundation/config/settings.h"
#include "engine/foundation/log_fixture.h"

using namespace vorn;
using namespace vorn::test;

namespace {

// 2023-04-05 06:07:08 as a Windows file time.
constexpr uint64_t kModified = 133251484280000000ULL;

// The decimal record keeps the defaults, which count in units of 1000 and have compression on. The
// others change one flag each: binary counts in units of 1024, and plain makes the file line say
// "storage" instead of "compressed-storage".
struct Base {
  SettingsConfig decimal, binary, plain;
  Base() {
    binary.powersoftwo = 1;
    plain.compression = 0;
  }
};

}  // namespace

TEST(Summaries, ByteSizes) {
  Base s;
  // The unit is chosen from the raw count before rounding, which is why 999960000 stays in MB and
  // prints as 1000.0. KB is cut down to a whole number (999999 gives 999), MB is rounded to one
  // decimal and GB to two. GB is the largest unit, and the UINT64_MAX row catches a sum that
  // overflows while rounding.
  struct Case {
    bool binary;
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {false, 0, "0 bytes"},
      {false, 999, "999 bytes"},
      {false, 1000, "1 KB"},
      {false, 999999, "999 KB"},
      {false, 1000000, "1.0 MB"},
      {false, 1940000, "1.9 MB"},
      {false, 1950000, "2.0 MB"},  // half rounds up
      {false, 1960000, "2.0 MB"},
      {false, 999960000, "1000.0 MB"},  // tenths carry into the whole number
      {false, 2500000000ULL, "2.50 GB"},
      {false, 1999995000ULL, "2.00 GB"},
      {false, 5000000000000ULL, "5000.00 GB"},
      {false, UINT64_MAX, "18446744073.71 GB"},
      {true, 1023, "1023 bytes"},
      {true, 1024, "1 KB"},
      {true, 1048575, "1023 KB"},
      {true, 1048576, "1.0 MB"},
      {true, 1073741824ULL, "1.00 GB"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.text, formatByteSize(c.binary ? s.binary : s.decimal, c.bytes)) << c.bytes;
}

TEST(Summaries, Durations) {
  // Below 60 the value is rounded to milliseconds after the unit is chosen, so 59.9996 prints as
  // 60.000 seconds. From 60 on, fractions are dropped: 61.9 gives 1:01. Hours are not folded into
  // days, NaN counts as zero, and huge values stop at 2147483647 seconds, which is 596523:14:07.
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {
      {0, "0.000 seconds"},       {1.23456, "1.235 seconds"}, {59.9996, "60.000 seconds"},
      {60, "1:00 minutes"},       {61.9, "1:01 minutes"},     {3599.9, "59:59 minutes"},
      {3600, "1:00:00 hours"},    {90061.5, "25:01:01 hours"}, {NAN, "0.000 seconds"},
      {1e300, "596523:14:07 hours"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, formatDuration(c.seconds)) << c.seconds;
}

TEST(Summaries, StartLines) {
  Base s;
  // The arguments after the settings are files, bytes and links. For a backup the links are added
  // to the files, so 6 and 1 give 7, and "approximately" appears from a total of two on.
  EXPECT_EQ("No files selected for backup have changed since last backup", backupStartText(s.decimal, 0, 0, 0));
  EXPECT_EQ("Backing up 1 file (12 KB)", backupStartText(s.decimal, 1, 12345, 0));
  EXPECT_EQ("Backing up 1 file (10 bytes) (including 1 link)", backupStartText(s.decimal, 0, 10, 1));
  EXPECT_EQ("Backing up approximately 2 files (0 bytes) (including 2 links)", backupStartText(s.decimal, 0, 0, 2));
  EXPECT_EQ("Backing up approximately 7 files (1.0 MB) (including 1 link)", backupStartText(s.decimal, 6, 1000000, 1));

  // For a restore the file count is printed as given, so 3 files with 2 links stay 3. Links supply
  // the count and the noun only when there are no files.
  EXPECT_EQ("No files selected to restore", restoreStartText(s.decimal, 0, 0, 0));
  EXPECT_EQ("Restoring 1 file (5 bytes)", restoreStartText(s.decimal, 1, 5, 0));
  EXPECT_EQ("Restoring 1 link (5 bytes)", restoreStartText(s.decimal, 0, 5, 1));
  EXPECT_EQ("Restoring 3 files (2 KB) (including 2 links)", restoreStartText(s.decimal, 3, 2000, 2));
  EXPECT_EQ("Restoring 4 files (2 KB) (including 1 link)", restoreStartText(s.decimal, 4, 2000, 1));
}

TEST(Summaries, PerFileLines) {
  Base s;
  // The word is dropped where the label says it; the number is padded to the width of the count.
  EXPECT_EQ("   [  7] \"/data/a.txt\" with modify date [2023/04/05 06:07:08] size[2.0 MB] compressed-storage[1.0 MB] "
            "time[1.500 seconds]",
            backupFileLineText(s.decimal, kLogBackup, "/data/a.txt", 2000000, 1000000, 1000000, 1.5, 7, 120,
                               kModified));
  // A stored size of 0 for a file that has content is shown as a link to a duplicate. The label is
  // not the backup one, so the word "Backup" is written out.
  EXPECT_EQ("   Backup [7] \"/d/b\" with modify date [2024/02/29 23:59:59] size[10 bytes] storage[(link to "
            "duplicate)] time[0.000 seconds]",
            backupFileLineText(s.plain, kLogInfo, "/d/b", 10, 0, 0, 0, 7, 9, 133537247990000000ULL));
  // The sizes are passed as file, transferred, stored. The transferred part appears only where it
  // differs from the stored size, and 1000 sent for 4000 stored saves 1 - 1000/4000 = 75%. A file
  // time of 0 is the start of 1601.
  EXPECT_EQ("   [ 1] \"/c\" with modify date [1601/01/01 00:00:00] size[5 KB] compressed-storage[4 KB] transferred[1 "
            "KB (75.00% delta-differential savings)] time[1:05 minutes]",
            backupFileLineText(s.decimal, kLogBackup, "/c", 5000, 1000, 4000, 65, 1, 10, 0));
  // Nothing was sent, so the saving would be 100%, but it is held at 99.99.
  EXPECT_EQ("   [1] \"/c\" with modify date [1601/01/01 00:00:00] size[5 KB] compressed-storage[4 KB] transferred[0 "
            "bytes (99.99% delta-differential savings)] time[0.000 seconds]",
            backupFileLineText(s.decimal, kLogBackup, "/c", 5000, 0, 4000, 0, 1, 1, 0));
  EXPECT_EQ("   [ 3] \"/l\" with modify date [2023/04/05 06:07:08] as link reference to \"/t\"",
            backupLinkLineText(kLogBackup, "/l", "/t", 3, 12, kModified));
  EXPECT_EQ("   Backup [3] \"/l\" with modify date [2023/04/05 06:07:08] as link reference to \"/t\"",
            backupLinkLineText(kLogScan, "/l", "/t", 3, 3, kModified));
  EXPECT_EQ("   [ 2] \"/r\" size[3 KB] transferred[1 KB] time[2.000 seconds]",
            restoreFileLineText(s.decimal, kLogRestore, "/r", 3000, 1000, 2, 2, 10));
  EXPECT_EQ("   Restore [2] \"/r\" size[3 KB] transferred[1 KB] time[2.000 seconds]",
            restoreFileLineText(s.decimal, kLogBackup, "/r", 3000, 1000, 2, 2, 2));
}

TEST(Summaries, SavingsStayInsideTheRange) {
  EXPECT_DOUBLE_EQ(99.99, savingsPercent(0, 4000));
  EXPECT_DOUBLE_EQ(0.01, savingsPercent(4000, 4000));
  // Sending more than is stored would give -25%; the result is held at the lower bound instead.
  EXPECT_DOUBLE_EQ(0.01, savingsPercent(5000, 4000));
  EXPECT_DOUBLE_EQ(50.0, savingsPercent(2000, 4000));
}

TEST(Summaries, ClosingLines) {
  Base s;
  EXPECT_TRUE(backupSummaryLines(s.decimal, 0, 0, 0, 0, 0, 0, 0, 0, 0).empty());
  // The two links count as done and as expected, which turns 3 of 3 into 5 of 5.
  EXPECT_EQ(std::vector<std::string>{"Successfully backed up 5 of 5 files, 2 KB of 3 KB processed (1 KB transferred) of "
                                     "using 500 bytes additional storage and taking 1:00 minutes"},
            backupSummaryLines(s.decimal, 3, 3, 0, 2000, 3000, 1000, 500, 60, 2));
  EXPECT_EQ((std::vector<std::string>{"Backed up 2 of 4 files, 2 KB of 3 KB processed (1 KB transferred) using 500 "
                                      "bytes of additional storage and taking 1.000 seconds",
                                      "Errors: 2 files were skipped due to errors"}),
            backupSummaryLines(s.decimal, 2, 4, 2, 2000, 3000, 1000, 500, 1, 0));
  // Fewer done than counted, none failed (a run stopped, or one whose
  // catalogue could not be committed): no "Successfully".
  EXPECT_EQ((std::vector<std::string>{"Backed up 0 of 4 files, 0 bytes of 3 KB processed (1 KB transferred) using "
                                      "500 bytes of additional storage and taking 1.000 seconds"}),
            backupSummaryLines(s.decimal, 0, 4, 0, 0, 3000, 1000, 500, 1, 0));

  EXPECT_TRUE(restoreSummaryLines(s.decimal, 0, 0, 0, 0, 0, 0, 0).empty());
  // The byte arguments are ordered differently from the backup call: processed, transferred, total
  // here, but processed, total, transferred there. All are plain numbers, so a swap would compile
  // and show only in the text.
  EXPECT_EQ((std::vector<std::string>{"4 of 4 files restored, 2 KB of 3 KB processed (1 KB transferred) and taking "
                                      "1.000 seconds",
                                      "Completed with 0 errors"}),
            restoreSummaryLines(s.decimal, 4, 4, 0, 2000, 1000, 3000, 1));
  EXPECT_EQ((std::vector<std::string>{"3 of 4 files restored, 2 KB of 3 KB processed (1 KB transferred) and taking "
                                      "1.000 seconds where 1 files were skipped due to errors",
                                      "Completed with 1 errors"}),
            restoreSummaryLines(s.decimal, 3, 4, 1, 2000, 1000, 3000, 1));
}

class SummaryLogTest : public LogFixture {};

TEST_F(SummaryLogTest, LinesReachTheSessionLog) {
  SettingsConfig settings;
  logRestoreStart(settings, kLogRestore, 1, 5, 0, "Restore \"set\" from vault");
  // The angle brackets in the path check that names are escaped before they enter the HTML log.
  logBackupFileLine(settings, kLogBackup, "/a<b>", 10, 10, 10, 0, 1, 1, kModified);
  logRestoreSummary(settings, kLogRestore, 1, 1, 0, 5, 5, 5, 0);
  logUnreadableFiles(settings, kLogScan, 0);
  logUnreadableFiles(settings, kLogScan, 3);
  std::vector<std::string> lines = logLines();
  // A mismatch must end the test here, since the indexes below reach up to 6. The call with 0
  // unreadable files adds no message about them.
  ASSERT_EQ(7u, lines.size());
  // The time stamp differs from run to run and is cut off before comparing; the blank line further
  // down is compared whole.
  EXPECT_EQ("Restore : Restore &quot;set&quot; from vault<br>", withoutStamp(lines[0]));
  EXPECT_EQ("Restore : Restoring 1 file (5 bytes)<br>", withoutStamp(lines[1]));
  EXPECT_EQ("Backup  :    [1] &quot;/a&lt;b&gt;&quot; with modify date [2023/04/05 06:07:08] size[10 bytes] "
            "compressed-storage[10 bytes] time[0.000 seconds]<br>",
            withoutStamp(lines[2]));
  EXPECT_EQ("Restore : Completed with 0 errors<br>", withoutStamp(lines[4]));
  EXPECT_EQ("<br>", lines[5]);
  EXPECT_EQ("Scan    : 3 selected files cannot be accessed for backup or sharing<br>", withoutStamp(lines[6]));
}
