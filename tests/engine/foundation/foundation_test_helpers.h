// Helpers of the foundation tests.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "engine/foundation/log/logger.h"
#include "engine/foundation/text/text.h"
#include "support/test_support.h"

namespace vorn::test {

// Runs code and returns what it printed plus the lines it logged, debug lines
// included (read back from a session log in a temporary folder).
inline std::string captureOutput(const std::function<void()>& run) {
  TempDir logDir;
  std::string logFile = logDir.file("capture.html");
  std::string previous = sessionLogPath();
  int32_t previousDebug = debugLogging();
  setDebugLogging(1);
  setSessionLogPath(logFile);
  setLogHeaderPending(true);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  run();
  std::string err = testing::internal::GetCapturedStderr();
  std::string out = testing::internal::GetCapturedStdout() + err;
  setSessionLogPath(previous);
  setLogHeaderPending(true);
  setDebugLogging(previousDebug);
  std::string raw = readFile(logFile), logged;
  if (raw.size() >= 2) {
    EXPECT_EQ(0, utf16leBytesToUtf8(raw.substr(2), logged));
  }
  return out + logged;
}

inline std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Does text have the shape given, where '9' stands for any digit, 'x' for a
// lower-case hexadecimal digit and '*' for one or more of them (the character
// before it repeated)? Every other character stands for itself.
inline bool hasShape(std::string_view text, std::string_view shape) {
  auto fits = [](char c, char s) {
    if (s == '9') return c >= '0' && c <= '9';
    if (s == 'x') return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    return c == s;
  };
  size_t t = 0;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (t >= text.size() || !fits(text[t], shape[i])) return false;
    ++t;
    if (i + 1 < shape.size() && shape[i + 1] == '*') {
      while (t < text.size() && fits(text[t], shape[i])) ++t;
      ++i;
    }
  }
  return t == text.size();
}

}  // namespace vorn::test
