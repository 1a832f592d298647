/*
 * Runs a Python portal server as a child process and turns the files it writes into values a test
 * can compare. The constructor waits for the port on the child's output; requests are then read
 * from numbered files in the shared temporary folder. formHex builds the expected form values.
 */
#include "engine/control/portal/portal_recorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "platform/fs/files.h"

namespace vorn::test {

PortalRecorder::PortalRecorder(const std::string& mode, const std::string& server) {
  platform::SpawnRequest request;
  request.argv = {"/usr/bin/python3", std::string(VORN_FIXTURES) + "/" + server, dir_.path(), mode};
  if (platform::spawnChild(request, child_) != 0) {
    ADD_FAILURE() << "python3 did not start";
    return;
  }
  std::string line, chunk;
  const auto deadline = platform::deadlineAfter(kPatienceSeconds);
  // The port line may arrive in pieces, so chunks are joined until a newline, the end of the
  // output or the deadline.
  while (line.find('\n') == std::string::npos &&
         platform::readChildOutput(child_, chunk, deadline) == platform::ReadStatus::Data)
    line += chunk;
  // atoi gives 0 for text without a number, which the check below reports.
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) ADD_FAILURE() << "the portal recorder gave no port: " << line << readFile(dir_.file("server.err"));
}

PortalRecorder::~PortalRecorder() {
  if (child_.started() && !child_.reaped()) (void)platform::stopChild(child_, std::chrono::milliseconds(2000));
}

int PortalRecorder::count() const {
  int n = 0;
  while (platform::pathExists(dir_.file(std::to_string(n + 1) + ".txt"))) ++n;
  return n;
}

int PortalRecorder::connections() const {
  const std::string path = dir_.file("connections");
  return platform::pathExists(path) ? std::atoi(readFile(path).c_str()) : 0;
}

std::map<std::string, std::string> PortalRecorder::request(int n) const {
  std::map<std::string, std::string> out;
  std::istringstream lines(readFile(dir_.file(std::to_string(n) + ".txt")));
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    // A repeated key keeps its last value.
    out[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return out;
}

std::string formHex(const std::string& value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep the index within 0 to 15 for values above 0x7F; "OK" becomes "4F4B".
  for (unsigned char c : value) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0f];
  }
  return out;
}

}  // namespace vorn::test
