// Capturing what the logger prints while a piece of code runs: every line
// logged without a session log reaches the console.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vorn::test {

inline std::string captureOutput(const std::function<void()>& run) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  run();
  std::string err = testing::internal::GetCapturedStderr();
  return testing::internal::GetCapturedStdout() + err;
}

inline std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

}  // namespace vorn::test
