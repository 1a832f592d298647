#include "platform/secret_input.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform {

namespace {

// Echo off for the object's lifetime; the old mode comes back however the
// read ends.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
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

// Byte by byte: nothing beyond the line is consumed, and no copy of the
// secret is left in a stdio buffer.
bool readLine(int fd, std::string& line) {
  line.reserve(512);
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

bool readSecretInput(const std::string& prompt, std::string& line) {
  line.clear();
  if (!isatty(STDIN_FILENO)) return readLine(STDIN_FILENO, line);
  std::fputs(prompt.c_str(), stderr);
  std::fflush(stderr);
  EchoOff echoOff(STDIN_FILENO);
  return readLine(STDIN_FILENO, line);
}

}  // namespace platform
