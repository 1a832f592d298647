// The service log's writers, in this process: line layouts, UTF-8 text,
// event entries and their levels, and lines from many threads at once.
#include "scheduler/service/service_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace vorn::test {
namespace {

using namespace vorn::service;

// Drives the service log's writers inside the test process and checks the bytes they leave in two
// files, the log and the event log, both in a temporary folder. The log path, event source, event
// switch and debug level are set through free functions, not held in an object, so SetUp sets each
// of them before every test. A test writes through one of the writers, then reads the whole file
// back through log() or events(). The layout test needs none of this, because serviceLogLine
// returns its line as a string.
class ServiceLog : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VORN_EVENTLOG_FILE", dir.file("events.log").c_str(), 1);
    setServiceLogFile(dir.file("service.log"));
    setServiceEventSource("vorn_scheduler");
    // Needed before every test: the level test ends with the event log switched off.
    setServiceEventLog(true);
    setServiceDebug(0);
  }
  void TearDown() override {
    unsetenv("VORN_EVENTLOG_FILE");
    setServiceLogFile("");
    setServiceDebug(0);
  }
  std::string log() const { return readIfThere(dir.file("service.log")); }
  std::string events() const { return readIfThere(dir.file("events.log")); }
  // A file that is not there reads as an empty string, which the tests use as the state before the
  // first write. Binary mode keeps each CR LF as stored.
  static std::string readIfThere(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  TempDir dir;
};

TEST(ServiceLogLine, LayoutIsFixedWidthWithCrLf) {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 are December 2026.
  t.tm_year = 126, t.tm_mon = 11, t.tm_mday = 4, t.tm_hour = 7, t.tm_min = 5, t.tm_sec = 9;
  // The byte count is right-aligned to a fixed column: six blanks stand before 1048576 and twelve
  // before 0.
  EXPECT_EQ("2026/12/04 07:05:09, 00042, 00043,      1048576 B,  Begin vorn_scheduler\r\n",
            serviceLogLine(t, 42, 43, 1048576, "  ", "Begin vorn_scheduler\n"));
  // A number of more than five digits is written in full, not cut. A bare line feed gains its CR,
  // while the CR LF at the end is not doubled.
  EXPECT_EQ("2026/12/04 07:05:09, 123456, 00007,            0 B, two\r\nlines\r\n",
            serviceLogLine(t, 123456, 7, 0, " ", "two\nlines\r\n"));
}

TEST_F(ServiceLog, KeepsUtf8TextAndTakesTheLayoutOfItsWriter) {
  writeServiceLog(kSvcInfo, "Sicherung für Müller – 東京 ✓\n");
  // Without a line feed at its end the text gets one blank after "B," instead of two, and the
  // writer still ends the line.
  writeServiceLog(kSvcInfo, "no line feed, ünïcode");
  writeServiceLog(kSvcInfo, std::string("bad \xff byte\n"));
  const std::string text = log();
  EXPECT_NE(std::string::npos, text.find(" B,  Sicherung für Müller – 東京 ✓\r\n"));
  EXPECT_NE(std::string::npos, text.find(" B, no line feed, ünïcode\r\n")) << "one blank: the UTF-8 writer's layout";
  // The byte 0xFF cannot occur in UTF-8, so it is stored as U+FFFD, the bytes EF BF BD.
  EXPECT_NE(std::string::npos, text.find(" B,  bad \xEF\xBF\xBD byte\r\n"));
  EXPECT_NE(std::string::npos, events().find("\tSicherung für Müller – 東京 ✓\n"));
}

TEST_F(ServiceLog, LevelsDecideWhatReachesTheEventLog) {
  const struct {
    int level;
    const char* text;
    bool inFile;
    const char* entry;  // the event line's type and text, or null
  } cases[] = {
      {kSvcError, "broken, badly", true, "vorn_scheduler\terror\t0\t1000\tbroken; badly\n"},
      {kSvcWarning, "careful", true, "vorn_scheduler\twarning\t0\t1000\tcareful\n"},
      {kSvcInfo, "fine", true, "vorn_scheduler\tinformation\t0\t1000\tfine\n"},
      {kSvcFileOnly, "file only", true, nullptr},
      {kSvcDebug, "debug off", false, nullptr},
      {kSvcTrace, "console trace", true, nullptr},
      {kSvcPortalTrace, "portal trace", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The event log grows from case to case, so comparing it whole with its former content proves
    // that exactly one entry, or none, was added.
    const std::string before = events();
    printServiceLog(c.level, "%s\n", c.text);
    EXPECT_EQ(c.inFile, log().find(std::string(c.text) + "\r\n") != std::string::npos);
    EXPECT_EQ(c.entry ? before + c.entry : before, events());
  }
  EXPECT_NE(std::string::npos, log().find("broken, badly")) << "the file keeps the comma";

  // The level that wrote nothing in the table above now reaches the file.
  setServiceDebug(1);
  printServiceLog(kSvcDebug, "debug on\n");
  EXPECT_NE(std::string::npos, log().find("debug on\r\n"));
  EXPECT_EQ(std::string::npos, events().find("debug on")) << "a debug line never reaches syslog";

  setServiceEventLog(false);
  printServiceLog(kSvcError, "switched off\n");
  EXPECT_NE(std::string::npos, log().find("switched off\r\n"));
  EXPECT_EQ(std::string::npos, events().find("switched off"));
}

TEST_F(ServiceLog, EightThreadsNeverInterleaveTheirLines) {
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // Each thread fills its lines with its own letter, thread 3 with 'd', so a mixed line shows
      // a foreign letter.
      const std::string filler(200, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) printServiceLog(kSvcFileOnly, "thread %d line %d %s\n", t, i, filler.c_str());
    });
  for (std::thread& t : threads) t.join();
  // getline removes the line feed but leaves the CR, hence the \r at the end. The single digit and
  // [a-h] fit eight threads; a higher kThreads needs a wider pattern.
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d, \d{5,}, \d{5,}, +\d+ B,  thread (\d) line \d+ ([a-h]{200})\r)");
  std::istringstream in(log());
  std::string l;
  int count = 0;
  while (std::getline(in, l)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    EXPECT_EQ(std::string(200, static_cast<char>('a' + std::stoi(m[1]))), m[2].str());
    ++count;
  }
  // 8 * 300 = 2400 lines: a lost line fails here even when those left are whole.
  EXPECT_EQ(kThreads * kLines, count);
}

TEST_F(ServiceLog, WebServerTracesOnlyWhenForced) {
  webServerDebugLog("TRAP-BOOT-STRAP-1", 0);
  EXPECT_EQ("", log());
  webServerDebugLog("TRAP-BOOT-STRAP-1", 1);
  EXPECT_NE(std::string::npos, log().find(",  TRAP-BOOT-STRAP-1\r\n"));
  EXPECT_EQ(std::string::npos, log().find("\r\r"));
}

// Threads that write while the log passes its limit: it is rotated once,
// and every line is in the old log or the new one, none lost or torn.
TEST_F(ServiceLog, ALogPassingItsLimitUnderManyWritersIsRotatedOnce) {
  // A line here takes about 70 bytes, so the limit is passed after some 29 of the 400 lines, while
  // plenty are still to be written. The rest, under 30 kB, cannot fill the new log to a second
  // rotation.
  writeFile(dir.file("service.log"), std::string(kServiceLogRotateBytes - 2000, 'o'));
  setServiceLogFile(dir.file("service.log"));
  constexpr int kThreads = 8, kLines = 50;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) printServiceLog(kSvcFileOnly, "writer %d line %d\n", t, i);
    });
  for (std::thread& w : writers) w.join();
  const std::string old = readIfThere(dir.file("service.log.old"));
  const std::string now = log();
  EXPECT_GT(old.size(), kServiceLogRotateBytes);
  // npos is the largest size_t, so a missing rotation line fails this comparison too.
  EXPECT_LT(now.find("Rotation, \""), now.find("\r\n")) << "the new log begins with the line that says so";
  size_t rotations = 0;
  for (size_t at = now.find("Rotation, \""); at != std::string::npos; at = now.find("Rotation, \"", at + 1)) ++rotations;
  EXPECT_EQ(1u, rotations);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i) {
      const std::string line = " writer " + std::to_string(t) + " line " + std::to_string(i) + "\r\n";
      // The two finds add up to 1 when just one file holds the line; 0 means lost or torn, 2 means
      // it is in both.
      EXPECT_EQ(1, (old.find(line) != std::string::npos) + (now.find(line) != std::string::npos)) << line;
    }
}

}  // namespace
}  // namespace vorn::test
