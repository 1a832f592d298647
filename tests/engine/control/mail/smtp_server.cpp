/*
 * Runs a Python mail server as a child process and reads back what it stored. The constructor
 * starts the script on a temporary folder and keeps its port. After that the folder is the only
 * channel: count and summary look at its numbered text files, and the destructor stops the child.
 */
#include "engine/control/mail/smtp_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "platform/fs/files.h"

namespace vorn::test {

SmtpServer::SmtpServer(const std::string& mode, const std::string& user, const std::string& password) {
  // Debian's interpreter: the aiosmtpd package is installed for it.
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(VORN_FIXTURES) + "/smtp/smtp_server.py",
                                   dir_.path(), mode};
  if (!user.empty()) argv.insert(argv.end(), {user, password});
  port_ = startPortServer(child_, argv, dir_.file("server.err"));
}

SmtpServer::~SmtpServer() {
  if (child_.started() && !child_.reaped()) (void)platform::stopChild(child_, std::chrono::milliseconds(2000));
}

int SmtpServer::count() const {
  // Files are numbered from 1, so the first missing number ends the count.
  int n = 0;
  while (platform::pathExists(dir_.file(std::to_string(n + 1) + ".txt"))) ++n;
  return n;
}

std::map<std::string, std::string> SmtpServer::summary(int n) const {
  std::map<std::string, std::string> out;
  std::istringstream lines(readFile(dir_.file(std::to_string(n) + ".txt")));
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    std::string& value = out[line.substr(0, colon)];
    // Lines "rcpt: a" and "rcpt: b" give "a\nb".
    value += (value.empty() ? "" : "\n") + line.substr(colon + 2);
  }
  return out;
}

}  // namespace vorn::test
