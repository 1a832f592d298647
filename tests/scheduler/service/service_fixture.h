// The service program run as a process in a program folder of its own: the
// engine's program folder (engine_fixture.h) with a copy of the built
// vorn_scheduler beside the engine, the recording systemctl stand-in first
// on PATH and the unit folder inside the program folder.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "engine/control/engine_fixture.h"

namespace vorn::test {

class ServiceFolder : public EngineFolder {
 protected:
  void SetUp() override;

 public:
  // Starts vorn_scheduler with the arguments; extraEnv adds "NAME=value".
  std::unique_ptr<platform::ChildProcess> start(const std::vector<std::string>& args,
                                                const std::vector<std::string>& extraEnv = {});
  EngineExit run(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {});
  // The same for the vorn_scheduler of another program folder (with its own
  // systemctl records and unit folder).
  std::unique_ptr<platform::ChildProcess> startIn(const std::string& folder, const std::vector<std::string>& args,
                                                  const std::vector<std::string>& extraEnv = {});

  // "-w" until the console has been launched (its "LAUNCH: " line), then
  // SIGTERM: the console's preparations without a console left running.
  EngineExit runConsoleBriefly();

  // Waits (bounded) until the service log holds the text.
  bool logShows(const std::string& text);
  std::string log() const { return readIfThere(dir.file("vorn_scheduler.log")); }
  std::string calls() const { return readIfThere(dir.file("systemctl.calls")); }
  std::string unitFile() const { return dir.file("units/vorn_scheduler.service"); }
  static std::string readIfThere(const std::string& path);
};

}  // namespace vorn::test
