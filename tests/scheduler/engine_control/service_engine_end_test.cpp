// How the service learns and logs the end of the engine runs it starts: the
// service's own launch code (engine_spawn) runs the real engine of a program
// folder, and the service log says how each run ended.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "platform/fs/files.h"
#include "scheduler/engine_control/engine_process.h"
#include "scheduler/service/service_fixture.h"
#include "scheduler/service/service_log.h"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

class ServiceEngineEnd : public ServiceFolder {
 protected:
  void SetUp() override {
    ServiceFolder::SetUp();
    previousLog = service::serviceLogFile();
    service::setServiceLogFile(dir.file("vorn_scheduler.log"));
    config.path = dir.path();
    config.baseName = "vorn";
  }
  void TearDown() override {
    service::setServiceLogFile(previousLog);
    ServiceFolder::TearDown();
  }

  // The service's launch of "-upload", waited for to its end.
  void launchUpload() {
    ASSERT_EQ(0u, service::engine_spawn(config, {"-upload"}));
    ASSERT_TRUE(service::waitEngineSpawns(std::chrono::seconds(kPatienceSeconds)));
  }

  std::string previousLog;
  SettingsConfig config;
};

// A run that stops before it begins (its status.db or key chain cannot be
// used) is logged with the engine's own code, not the byte the exit status
// carries.
TEST_F(ServiceEngineEnd, ARunStoppedAtItsStartIsLoggedWithTheEnginesWholeCode) {
  const struct {
    const char* name;
    std::function<void(ServiceEngineEnd&)> prepare;
    const char* line;
  } cases[] = {
      {"status.db cannot be opened", [](ServiceEngineEnd& t) { mkdir(t.statusDB().c_str(), 0755); },
       "Engine [-upload] ended with code -14\r\n"},
      {"a key chain of another type",
       [](ServiceEngineEnd& t) {
         writeFile(t.dir.file("vorn.key"), std::string("\x01\x00\x08\x00", 4) + std::string(30932, '\0'));
       },
       "Engine [-upload] ended with code -53\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare(*this);
    launchUpload();
    EXPECT_NE(std::string::npos, log().find(c.line)) << log();
    EXPECT_EQ(std::string::npos, log().find("ended with exit status")) << log();
    (void)platform::removeFileIfPresent(dir.file("vorn_scheduler.log"));
    (void)rmdir(statusDB().c_str());
  }
}

}  // namespace
}  // namespace vorn::test
