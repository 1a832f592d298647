#include "platform/process/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform {

namespace {

// Turns the terminal's echo off for its lifetime and puts the old mode back,
// whichever way the read ends.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;  // the Enter key still ends the line on screen
    active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// Reads byte by byte, so that nothing after the line is taken from the input
// (and no copy of the secret stays in a stdio buffer).
bool readLine(int fd, std::string& line) {
  line.reserve(512);  // no reallocation leaves pieces of the secret behind
  bool any = false;
  for (;;) {
    char c = 0;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return any;
    any = true;
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

}  // namespace

bool readSecretLine(const std::string& prompt, std::string& line) {
  line.clear();
  if (!isatty(STDIN_FILENO)) return readLine(STDIN_FILENO, line);
  std::fputs(prompt.c_str(), stderr);
  std::fflush(stderr);
  EchoOff echoOff(STDIN_FILENO);
  return readLine(STDIN_FILENO, line);
}

}  // namespace platform
