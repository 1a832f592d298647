/*
 * Drives a Python server as a child process and shares a temporary folder with it: scripted
 * replies are written there, and recorded requests are read back from numbered files. Construction
 * waits for the port on the child's output, and destruction stops the child.
 */
#include "remote/fake_portal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "platform/files.h"

namespace vorn::test {

FakePortal::FakePortal(const std::string& mode) {
  platform::SpawnRequest request;
  request.argv = {"/usr/bin/python3", std::string(VORN_FIXTURES) + "/remote/portal.py", dir_.path(), mode};
  if (platform::spawnChild(request, child_) != 0) {
    ADD_FAILURE() << "python3 did not start";
    return;
  }
  std::string line, chunk;
  const auto deadline = platform::deadlineAfter(30);
  // The port may arrive in several chunks, so reading goes on to the newline; one 30-second
  // deadline bounds all reads together.
  while (line.find('\n') == std::string::npos &&
         platform::readChildOutput(child_, chunk, deadline) == platform::ReadStatus::Data)
    line += chunk;
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) ADD_FAILURE() << "the fake portal gave no port: " << line << readFile(dir_.file("server.err"));
}

FakePortal::~FakePortal() {
  if (child_.started() && !child_.reaped()) platform::stopChild(child_, std::chrono::milliseconds(2000));
}

void FakePortal::script(const std::vector<std::string>& replies) const {
  std::string text;
  for (const std::string& r : replies) text += r + "\n";
  writeFile(dir_.file("script"), text);
}

int FakePortal::count() const {
  // Counts up to the first gap: 1.txt and 3.txt without 2.txt give 1.
  int n = 0;
  while (platform::pathExists(dir_.file(std::to_string(n + 1) + ".txt"))) ++n;
  return n;
}

int FakePortal::connections() const {
  const std::string path = dir_.file("connections");
  return platform::pathExists(path) ? std::atoi(readFile(path).c_str()) : 0;
}

std::map<std::string, std::string> FakePortal::request(int n) const {
  std::map<std::string, std::string> out;
  std::istringstream lines(readFile(dir_.file(std::to_string(n) + ".txt")));
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(": ");
    // Splits at the first ": " only, so "a: b: c" gives "a" the value "b: c".
    if (colon != std::string::npos) out[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return out;
}

std::string portalReply(const std::string& members) {
  return "{\"checkstring\":\"VRNRMGT\"" + (members.empty() ? "" : "," + members) + "}";
}

}  // namespace vorn::test
