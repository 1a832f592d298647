// Helpers of the foundation tests.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

namespace vorn::test {

// What the logger prints while a piece of code runs: every line logged
// without a session log reaches the console.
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
