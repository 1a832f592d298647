// The file tools: dates against Python's calendar, digests against
// sha256sum, the folder tree round trip, and the console launcher's choice
// of page.
#include <gtest/gtest.h>

#include <sstream>

#include "engine/control/cli/web_console_launch.h"
#include "engine/foundation/keys/secret_records.h"
#include "option_fixture.h"
#include "platform/fs/files.h"

namespace vorn {
namespace {

using test::OptionRun;
using test::runShell;
using test::writeFile;

// Each test passes an option function to run and checks the result code and printed text it hands
// back. Files go below dir, and s holds the config and secrets, so a change to them carries over
// to the later runs of that test.
class ToolOptions : public test::OptionFixture {};

TEST_F(ToolOptions, DatesAsFileTimes) {
  struct Case {
    const char* date;
    const char* time;
  };
  // Fields are taken by position, whatever the separators: in "1.2.3" the hour is "1.", read as 1,
  // the minute ".3", read as 0, and the second is empty, also 0, so the time is 01:00:00. The
  // start of 1601 must give 0.
  const Case cases[] = {{"2024-01-31", "12:00:00"}, {"1601-01-01", "00:00:00"}, {"2024-02-29", "23:59:59"},
                        {"1999/12/31", "1.2.3"}};
  // Python's calendar, fields read as leading digits like the engine reads them.
  std::string command =
      "/usr/bin/python3 -c \"import calendar,re,sys\n"
      "f=lambda s:int(re.match(r'[0-9]*',s).group() or 0)\n"
      "for d,t in zip(sys.argv[1::2],sys.argv[2::2]): "
      "print((calendar.timegm((f(d[0:4]),f(d[5:7]),f(d[8:10]),f(t[0:2]),f(t[3:5]),f(t[6:8])))+11644473600)*10000000)"
      "\"";
  // Python takes the arguments in pairs and prints one line for each, so the loop that reads the
  // lines must walk the cases in this same order.
  for (const Case& c : cases) command += std::string(" '") + c.date + "' '" + c.time + "'";
  std::string expected;
  ASSERT_EQ(0, runShell(command, &expected));
  std::istringstream lines(expected);
  for (const Case& c : cases) {
    std::string value;
    std::getline(lines, value);
    OptionRun r = run(option_date, {"-date", c.date, c.time});
    EXPECT_EQ(kResultUnchanged, r.rc) << c.date;
    // The closing bracket makes the whole number count; the line printed first also holds "to
    // INT64 [", but followed by the date as text.
    EXPECT_NE(std::string::npos, r.out.find("to INT64 [" + value + "]\n")) << r.out;
  }
  OptionRun r = run(option_date, {"-date", "2024-01-31", "12:00:00"});
  EXPECT_EQ(
      "converting YYYY-MM-DD HH:MM:SS to INT64 [2024-01-31 12:00:00]\n"
      "converted 2024-01-31 12:00:00 to INT64 [133511760000000000]\n",
      r.out);
  // February 29 of a common year, month 13, hour 24 and text without digits must be refused, not
  // carried over into a neighbouring date.
  for (const Case& bad : {Case{"2023-02-29", "00:00:00"}, Case{"2024-13-01", "00:00:00"}, Case{"2024-01-01", "24:00:00"},
                          Case{"tomorrow", "noon"}}) {
    OptionRun b = run(option_date, {"-date", bad.date, bad.time});
    EXPECT_EQ(87, b.rc) << bad.date;
    EXPECT_NE(std::string::npos, b.out.find("invalid date or time [")) << bad.date;
  }
}

TEST_F(ToolOptions, DigestOfAFile) {
  writeFile(dir.file("data"), std::string(70000, 'd') + "end");
  std::string expected;
  // tail starts at byte 20, so the digest leaves out the first 19 bytes and covers 69984 of 70003.
  // The newline from cut stays in expected and ends the line compared below.
  ASSERT_EQ(0, runShell("tail -c +20 '" + dir.file("data") + "' | sha256sum | cut -c1-64", &expected));
  OptionRun r = run(option_sha, {"-sha", "\"" + dir.file("data") + "\""});
  EXPECT_EQ(0, r.rc);
  EXPECT_EQ("[64] " + expected, r.out);
  OptionRun missing = run(option_sha, {"-sha", dir.file("none")});
  EXPECT_EQ(2, missing.rc);
  EXPECT_EQ("problem (2) encountered reading [" + dir.file("none") + "]\n", missing.out);
}

TEST_F(ToolOptions, FolderTreeRoundTrip) {
  EXPECT_EQ(0, encipherSecret(s->config, s->secrets.EKey, "tree-key-1", true, "test"));
  const std::string src = dir.file("src");
  // printf writes one x for each of the 5000 numbers. The three files cover names with a space or
  // a final dot, and a file of no bytes.
  ASSERT_EQ(0, runShell("mkdir -p '" + src + "/sub dir/deeper' && printf 'x%.0s' $(seq 1 5000) > '" + src +
                        "/sub dir/big file' && printf 'ends in a dot' > '" + src + "/notes.' && : > '" + src +
                        "/sub dir/deeper/empty'"));
  OptionRun enc = run(option_enc, {"-enc", src, dir.file("enc")});
  EXPECT_EQ(0, enc.rc);
  EXPECT_EQ("encrypted/compressed 3 files\n", enc.out);
  OptionRun dec = run(option_dec, {"-dec", dir.file("enc"), dir.file("dec")});
  EXPECT_EQ(0, dec.rc);
  EXPECT_EQ("decrypted 3 files\n", dec.out);
  EXPECT_EQ(0, runShell("diff -r '" + src + "' '" + dir.file("dec") + "'"));

  // Decrypting under another key fails for each file and says so.
  EXPECT_EQ(0, encipherSecret(s->config, s->secrets.EKey, "other-key-2", true, "test"));
  OptionRun wrong = run(option_dec, {"-dec", dir.file("enc"), dir.file("dec2")});
  // All three files fail, and both the result code and the number in brackets are 3.
  EXPECT_EQ(3, wrong.rc);
  EXPECT_EQ("decrypted 0 files, but problem(s) encountered (3)\n", wrong.out);
  // Without compression the message says "encrypted" alone; the source here is a single file
  // instead of a folder.
  s->config.compression = 0;
  EXPECT_EQ("encrypted 1 files\n", run(option_enc, {"-enc", src + "/notes.", dir.file("one")}).out);
}

TEST_F(ToolOptions, ConsoleWithoutTheServiceOpensTheNoServicePage) {
  EXPECT_EQ(443, webConsolePort(s->config));
  // The port follows the config at each call: 443 as the fixture leaves it, then the number set
  // here.
  s->config.GUITCP = 8443;
  EXPECT_EQ(8443, webConsolePort(s->config));
  EXPECT_EQ(kNoServicePage, webConsolePage(*s, ConsoleWait{2, std::chrono::milliseconds(1), 0}));
}

}  // namespace
}  // namespace vorn
