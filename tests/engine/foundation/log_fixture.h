// A session log in a fresh folder, with the event log redirected to a file,
// a recording message sink and a fatal flag; everything is put back after.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "engine/foundation/log/logger.h"
#include "engine/foundation/text/text.h"
#include "support/test_support.h"

namespace vorn::test {

struct SinkCall {
  int level;
  std::string text, fname;
  uint32_t msdn;
};

inline constexpr const char* kEventSource = "vornt";

class LogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    logPath = dir.file("20240102-030405.html");
    eventsPath = dir.file("events.txt");
    setenv("VORN_PROGRAM_FOLDER", dir.path().c_str(), 1);
    setenv("VORN_EVENTLOG_FILE", eventsPath.c_str(), 1);
    ASSERT_TRUE(createLogMutex());
    // Each event writer keeps the first source name it is given.
    setEventCategory(0);
    reportEventForLevel(4, kEventSource, "Backup initiated", 1, 0);
    reportEventText(kEventSource, "Backup initiated", 1, 4);
    setEventCategory(5);
    setSessionLogPath(logPath);
    setLogHeaderPending(true);
    setDebugLogging(0);
    setFatalFlagTarget(&fatal);
    setMessageSink([this](int level, const std::string& text, const std::string& fname, uint32_t msdn) {
      std::lock_guard<std::mutex> g(sinkLock);
      sinkCalls.push_back({level, text, fname, msdn});
      return 0;
    });
  }

  void TearDown() override {
    setMessageSink(nullptr);
    setFatalFlagTarget(nullptr);
    setSessionLogPath("");
    setLogHeaderPending(true);
    setDebugLogging(0);
    setEventCategory(0);
    closeLogMutex();
    unsetenv("VORN_EVENTLOG_FILE");
    unsetenv("VORN_PROGRAM_FOLDER");
  }

  // The log's text after its byte-order mark, as UTF-8 (CR LF kept).
  std::string logText() const {
    std::string bytes = readFile(logPath);
    if (bytes.size() < 2 || bytes.compare(0, 2, "\xFF\xFE") != 0) return {};
    std::string text;
    EXPECT_EQ(0, utf16leBytesToUtf8(bytes.substr(2), text));
    return text;
  }

  // The lines after the six header lines, each without its CR LF.
  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    std::string text = logText();
    size_t pos = 0;
    for (int skipped = 0; skipped < 6 && pos != std::string::npos; ++skipped) {
      pos = text.find("\r\n", pos);
      if (pos != std::string::npos) pos += 2;
    }
    while (pos != std::string::npos && pos < text.size()) {
      size_t end = text.find("\r\n", pos);
      if (end == std::string::npos) {
        lines.push_back(text.substr(pos));
        break;
      }
      lines.push_back(text.substr(pos, end - pos));
      pos = end + 2;
    }
    return lines;
  }

  std::vector<std::string> eventLines() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(eventsPath));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  void clearEvents() const { writeFile(eventsPath, ""); }

  TempDir dir;
  std::string logPath, eventsPath;
  std::atomic<int32_t> fatal{0};
  std::mutex sinkLock;
  std::vector<SinkCall> sinkCalls;
};

// "[YYYY/MM/DD-hh:mm:ss] rest" -> "rest"; "" when the stamp is malformed.
inline std::string withoutStamp(const std::string& line) {
  static const std::string shape = "[0000/00/00-00:00:00] ";
  if (line.size() < shape.size()) return {};
  for (size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == '0' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
    if (!ok) return {};
  }
  return line.substr(shape.size());
}

}  // namespace vorn::test
