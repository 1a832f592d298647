// The service program run as a process in a program folder of its own: a
// copy of the built vorn_scheduler in a fresh folder, the event log in a
// file, the recording systemctl stand-in first on PATH and the unit folder
// inside the program folder.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/spawn.h"
#include "support/test_support.h"

namespace vorn::test {

struct ServiceExit {
  int status = -1;  // the exit status byte; -1 when ended by a signal
  std::string output;
};

class ServiceFolder : public ::testing::Test {
 protected:
  void SetUp() override;

 public:
  // Starts vorn_scheduler with the arguments; extraEnv adds "NAME=value".
  std::unique_ptr<platform::ChildProcess> start(const std::vector<std::string>& args,
                                                const std::vector<std::string>& extraEnv = {});
  ServiceExit finish(platform::ChildProcess& child);
  ServiceExit run(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {});

  // Waits (bounded) until the service log holds the text.
  bool logShows(const std::string& text);
  std::string log() const { return readIfThere(dir.file("vorn_scheduler.log")); }
  std::string calls() const { return readIfThere(dir.file("systemctl.calls")); }
  std::string unitFile() const { return dir.file("units/vorn_scheduler.service"); }
  static std::string readIfThere(const std::string& path);

  TempDir dir;
};

}  // namespace vorn::test
