// Reading a secret line: from a pipe as it comes, and from a terminal (a
// pseudo-terminal here) with the echo off while it is typed.
#include "platform/process/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

// Puts fd in place of standard input until destroyed.
class StdinFrom {
 public:
  explicit StdinFrom(int fd) : saved_(dup(STDIN_FILENO)) { dup2(fd, STDIN_FILENO); }
  ~StdinFrom() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

TEST(Terminal, LinesFromAPipe) {
  struct Row {
    std::string input;
    bool ok;
    std::string line;
  };
  const Row rows[] = {{"secret\r\nnext\n", true, "secret"}, {"last line without end", true, "last line without end"},
                      {"\n", true, ""},                     {"", false, ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    ASSERT_EQ(static_cast<ssize_t>(row.input.size()), write(fds[1], row.input.data(), row.input.size()));
    close(fds[1]);
    std::string line = "stale";
    bool ok;
    {
      StdinFrom in(fds[0]);
      ok = platform::readSecretLine("unused: ", line);
    }
    // Nothing after the line was taken from the input.
    char rest[64] = {};
    ssize_t n = read(fds[0], rest, sizeof rest);
    close(fds[0]);
    EXPECT_EQ(row.ok, ok);
    EXPECT_EQ(row.line, line);
    if (row.input == "secret\r\nnext\n") {
      EXPECT_EQ("next\n", std::string(rest, static_cast<size_t>(n)));
    }
  }
}

bool echoOn(int fd) {
  termios t{};
  tcgetattr(fd, &t);
  return (t.c_lflag & ECHO) != 0;
}

TEST(Terminal, TypedSecretIsNotEchoed) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(0, grantpt(master));
  ASSERT_EQ(0, unlockpt(master));
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  ASSERT_TRUE(echoOn(slave));

  std::string line;
  bool ok = false;
  {
    StdinFrom in(slave);
    std::thread reader([&] { ok = platform::readSecretLine("Password: ", line); });
    while (echoOn(slave)) std::this_thread::yield();  // typed only once the echo is off
    ASSERT_EQ(7, write(master, "s3cret\n", 7));
    reader.join();
  }
  EXPECT_TRUE(ok);
  EXPECT_EQ("s3cret", line);
  EXPECT_TRUE(echoOn(slave));  // the terminal's mode is back

  // What the terminal showed: the line end, never the secret.
  std::string shown;
  pollfd p{master, POLLIN, 0};
  char buf[256];
  while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    shown.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(std::string::npos, shown.find("s3cret")) << shown;
  close(slave);
  close(master);
}

}  // namespace
