#include "scheduler/service/service_fixture.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/fs/files.h"

namespace vorn::test {

void ServiceFolder::SetUp() {
  EngineFolder::SetUp();
  const std::string program = dir.file("vorn_scheduler");
  writeFile(program, readFile(builtProgram("vorn_scheduler")));
  chmod(program.c_str(), 0755);
  ASSERT_TRUE(platform::makeDirectory(dir.file("units")).ok());
}

std::unique_ptr<platform::ChildProcess> ServiceFolder::start(const std::vector<std::string>& args,
                                                             const std::vector<std::string>& extraEnv) {
  return startIn(dir.path(), args, extraEnv);
}

std::unique_ptr<platform::ChildProcess> ServiceFolder::startIn(const std::string& folder,
                                                               const std::vector<std::string>& args,
                                                               const std::vector<std::string>& extraEnv) {
  platform::SpawnRequest request;
  request.argv.push_back(platform::joinPath(folder, "vorn_scheduler"));
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.workingFolder = folder;
  const char* path = std::getenv("PATH");
  request.environment = {"PATH=" + std::string(VORN_FIXTURES) + "/service:" + (path ? path : "/usr/bin:/bin"),
                         "FAKE_SYSTEMCTL_DIR=" + folder, "VORN_SYSTEMD_UNIT_DIR=" + platform::joinPath(folder, "units")};
  request.environment.insert(request.environment.end(), extraEnv.begin(), extraEnv.end());
  auto child = std::make_unique<platform::ChildProcess>();
  EXPECT_EQ(0u, platform::spawnChild(request, *child));
  return child;
}

EngineExit ServiceFolder::run(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
  auto child = start(args, extraEnv);
  return finish(*child);
}

EngineExit ServiceFolder::runConsoleBriefly() {
  auto child = start({"-w"});
  logShows("LAUNCH: ");
  kill(child->pid(), SIGTERM);
  return finish(*child);
}

bool ServiceFolder::logShows(const std::string& text) {
  for (int i = 0; i < 6000; ++i) {
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string ServiceFolder::readIfThere(const std::string& path) {
  std::string text;
  (void)platform::readWholeFile(path, text);
  return text;
}

}  // namespace vorn::test
