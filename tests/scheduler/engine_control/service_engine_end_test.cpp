// How the service learns and logs the end of the engine runs it starts: the
// service's own launch code (engine_spawn) runs the real engine of a program
// folder, and the service log says how each run ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "engine/foundation/catalogue/unended_session.h"
#include "platform/fs/files.h"
#include "platform/standins/registry.h"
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

// The engine found its status.db damaged and made it anew: the session log
// says so, and so do the service log and the run's own session, whose
// Warning the console's overview counts and its errors panel lists.
TEST_F(ServiceEngineEnd, AStatusDbMadeAnewIsInTheServiceLogAndTheRunsSession) {
  ASSERT_EQ(0, EngineFolder::run({"-pwe", "correct horse battery"}).status);
  writeFile(statusDB(), std::string(8192, 'x'));
  launchUpload();
  const std::string text = log();
  const size_t at = text.find("Engine [-upload]: status.db was damaged: it is kept as " + dir.path() + "/status.db.");
  ASSERT_NE(std::string::npos, at) << text;
  EXPECT_NE(std::string::npos, text.find(".old and made anew; the run history before this run is in that file\r\n", at));
  EXPECT_LT(at, text.find("Engine [-upload] ended with code"));
  EXPECT_EQ("upload|Warning|status.db\n",
            sql("SELECT Session.operation, Message.type, Message.fname FROM Message JOIN Session ON "
                "Session.sessionID=Message.sessionID WHERE Message.msg LIKE 'status.db was damaged: it is kept as %' "
                "AND Message.msg LIKE '% and made anew; the run history before this run is in that file';"));
}

// An engine run that outlives the service (a run started from a command
// line or an earlier service): the next service names it as it starts and
// logs its end from status.db once it is gone.
using ServiceOutlived = ServiceFolder;

TEST_F(ServiceOutlived, TheNextServiceNamesARunningEngineAndLogsItsEnd) {
  const struct {
    const char* name;
    bool endsItself;  // it records its end and takes its note, as a run that ends does
    const char* line;
  } cases[] = {
      {"ended", true, "), started before this service, ended: \"completed (with errors)\", code 2, 2 errors\r\n"},
      {"killed", false, "), started before this service, ended: \"ended without its end (killed?)\", code 765, 1 errors\r\n"},
  };
  writeFile(dir.file("vorn.ini"), "[Info]\norganization=acme\n[Expert]\nGUITCP=8443\n");
  sql("CREATE TABLE Session (sessionID INTEGER, operation TEXT, stage TEXT, errors INTEGER, retcode INTEGER);");
  const std::string previous = platform::registryFile();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::removeFileIfPresent(dir.file("vorn_scheduler.log"));
    sql("DELETE FROM Session; INSERT INTO Session VALUES (90, 'upload', 'backing up', 0, 0);");
    platform::setRegistryFile(dir.file("vorn.reg"));
    ASSERT_EQ(0u, platform::regSetString(unendedSessionKey("vorn"), kUnendedSessionValue, "90"));
    auto engine = startStandInEngine(dir.path(), 600);
    auto service = start({});
    const std::string pid = std::to_string(engine->pid());
    EXPECT_TRUE(logShows("An engine this service did not start runs from \"" + dir.path() + "\" (pid " + pid +
                         ", session 90)\r\n"))
        << log();
    if (c.endsItself) {
      sql("UPDATE Session SET stage='completed (with errors)', errors=2, retcode=2 WHERE sessionID=90;");
      ASSERT_EQ(0u, platform::regDeleteValue(unendedSessionKey("vorn"), kUnendedSessionValue));
    }
    platform::setRegistryFile(previous);
    ASSERT_EQ(0, kill(engine->pid(), SIGKILL));
    (void)finish(*engine);
    EXPECT_TRUE(logShows("The engine run of session 90 (pid " + pid + c.line)) << log();
    ASSERT_EQ(0, kill(service->pid(), SIGTERM));
    EXPECT_EQ(0, finish(*service).status);
  }
}

}  // namespace
}  // namespace vorn::test
