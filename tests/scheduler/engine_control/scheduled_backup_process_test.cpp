// End to end: the service program in the foreground runs the real engine
// on schedule, and the backup shows in status.db and in the service log.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/standins/registry.h"
#include "scheduler/engine_control/engine_process.h"
#include "scheduler/engine_control/scheduler_loop.h"
#include "scheduler/service/service_fixture.h"

namespace vorn::test {
namespace {

class ScheduledBackup : public ServiceFolder {
 protected:
  void SetUp() override {
    ServiceFolder::SetUp();
    ASSERT_EQ(0, EngineFolder::run({"-pwe", "correct horse battery"}).status);
    std::filesystem::create_directories(data.file("tree"));
    writeFile(data.file("tree/report.txt"), noise(100000, 7));
    writeFile(dir.file("vorn.sel"), "[Everyday]\n+ " + data.file("tree") + " /s\n");
  }

  // Waits (bounded) until the engine of the folder has run and ended.
  bool engineRanAndEnded() {
    bool seen = false;
    for (int i = 0; i < 1200; ++i) {
      const bool running = service::isRunningInternal("vorn", dir.path()) != 0;
      if (seen && !running) return true;
      seen = seen || running;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  TempDir data;
};

TEST_F(ScheduledBackup, ContinuousModeBacksUpAMinuteAfterTheStart) {
  writeIni({"schedule=0", "delay=1", "blockupgrade=1"});
  auto service = start({});
  ASSERT_TRUE(logShows("Launching scheduler")) << log();
  // The first run is due a minute after the loop started (logShows waits
  // up to a minute).
  bool initiated = false;
  for (int i = 0; i < 3 && !initiated; ++i) initiated = logShows("Initiating continuous backup");
  ASSERT_TRUE(initiated) << log();
  ASSERT_TRUE(engineRanAndEnded()) << log();
  EXPECT_EQ("upload|completed|0\n", sql("SELECT operation, stage, retcode FROM Session;"));

  ASSERT_EQ(0, kill(service->pid(), SIGTERM));
  EXPECT_EQ(0, finish(*service).status);
  const std::string text = log();
  EXPECT_NE(std::string::npos, text.find("Successfully spawned engine thread [-upload]"));
  EXPECT_NE(std::string::npos, text.find("Stopped vorn_scheduler"));
  EXPECT_EQ(std::string::npos, text.find("Checking for upgrade"));
}

TEST_F(ScheduledBackup, AnUpgradeOfTheServiceEndsItForARestart) {
  auto service = start({});
  const std::string cleared = "SOFTWARE\\vorn_scheduler\\Upgraded=dword:0\n";
  for (int i = 0; i < 600 && readIfThere(dir.file("vorn.reg")).find(cleared) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // What the engine's self-upgrade does once it has replaced the service.
  const std::string previous = platform::registryFile();
  platform::setRegistryFile(dir.file("vorn.reg"));
  ASSERT_EQ(0u, platform::regSetDword("SOFTWARE\\vorn_scheduler", "Upgraded", 1));
  platform::setRegistryFile(previous);
  const EngineExit e = finish(*service);
  EXPECT_EQ(service::kExitForUpgrade, e.status);
  EXPECT_NE(std::string::npos, log().find("Exiting so can be upgraded by service control panel")) << log();
}

}  // namespace
}  // namespace vorn::test
