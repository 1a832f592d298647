// Feeding standard input from the test, as a pipe would.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace vorn::test {

// Standard input reads the given text (then its end) while the object lives.
// The stream's end-of-file mark is cleared both ways, so readers through
// stdin see the new input and, afterwards, the old one.
class StdinFrom {
 public:
  explicit StdinFrom(const std::string& text) {
    int p[2];
    if (pipe(p) != 0) throw std::runtime_error("pipe");
    if (write(p[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) throw std::runtime_error("write");
    close(p[1]);
    saved_ = dup(STDIN_FILENO);
    dup2(p[0], STDIN_FILENO);
    close(p[0]);
    std::clearerr(stdin);
  }
  ~StdinFrom() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
    std::clearerr(stdin);
  }
  StdinFrom(const StdinFrom&) = delete;
  StdinFrom& operator=(const StdinFrom&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace vorn::test
