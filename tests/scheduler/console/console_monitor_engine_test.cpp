// The real engine behind the monitor requests: "backup now" on a small tree
// while the monitors follow the run, one engine request at a time, and the
// stop button.
#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <thread>

#include "scheduler/console/console_monitor_fixture.h"
#include "engine/control/engine_fixture.h"
#include "engine/foundation/config/ini.h"
#include "scheduler/console/monitor/monitor_handlers.h"

namespace vorn::test {
namespace {

using namespace console;

constexpr const char* kBusy = "{\"response\":\t\"An operation is currently running, Please try again later.\"}";

class MonitorEngine : public EngineFolder {
 protected:
  void SetUp() override {
    EngineFolder::SetUp();
    ASSERT_EQ(0, EngineFolder::run({"-pwe", "correct horse battery"}).status);
    std::filesystem::create_directories(data.file("tree"));
    writeFile(data.file("tree/report.txt"), noise(100000, 7));
    writeFile(dir.file("vorn.sel"), "[Everyday]\n+ " + data.file("tree") + " /s\n");
    writeIni({"blockupgrade=1", "before=" + blockingCommand()});
    state = std::make_unique<service::ServiceState>();
    state->settings.config.path = dir.path();
    state->settings.config.baseName = "vorn";
    ASSERT_EQ(0, parseINI(state->settings.config, iniPathOf(state->settings.config)));
  }

  MonitorReply ask(ConsoleHandler handler, const std::string& body = "") { return callHandler(*state, handler, body); }
  std::string member(const std::string& reply, const char* name) {
    const std::string json = compactJson(reply);
    const std::string key = std::string("\"") + name + "\":";
    const size_t at = json.find(key);
    if (at == std::string::npos) return "missing";
    const size_t end = json.find_first_of(",}", at + key.size() + (json[at + key.size()] == '"' ? 1 : 0));
    const size_t close = json[at + key.size()] == '"' ? json.find('"', at + key.size() + 1) + 1 : end;
    return json.substr(at + key.size(), close - at - key.size());
  }

  TempDir data;
  std::unique_ptr<service::ServiceState> state;
};

TEST_F(MonitorEngine, BackupNowRunsTheEngineWhileTheMonitorsFollowIt) {
  MonitorReply started;
  std::thread backup([&] { started = ask(backupNow); });
  ASSERT_TRUE(appears(dir.file("ready")));

  // The engine holds at its before command; its session rows reach
  // status.db with the next group commit, about a second later.
  std::string during = ask(monitorProgress).text;
  for (int i = 0; i < 100 && member(during, "inProgress") != "true"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    during = ask(monitorProgress).text;
  }
  EXPECT_EQ("true", member(during, "inProgress")) << during;
  EXPECT_EQ("\"upload\"", member(during, "parentOp")) << during;
  EXPECT_NE("\"completed\"", member(during, "currOp")) << during;
  // One engine request at a time, and never a second engine.
  EXPECT_EQ(kBusy, ask(backupFullNow).text);
  EXPECT_EQ(kBusy, ask(syncRemoteToLocal).text);
  EXPECT_EQ(kBusy, ask(impersonationDomains).text);
  EXPECT_FALSE(ask(throughputTest).result);
  EXPECT_NE(std::string::npos, ask(cpuUtilization).text.find("\"response\":\t\"cpu:"));

  writeFile(dir.file("go"), "");
  backup.join();
  EXPECT_NE(std::string::npos, started.text.find("\"response\":\t\"OK\"")) << started.text;

  const std::string after = ask(monitorProgress).text;
  EXPECT_EQ("false", member(after, "inProgress")) << after;
  EXPECT_EQ("\"completed\"", member(after, "currOp")) << after;
  EXPECT_EQ("100", member(after, "ProgressBarValue")) << after;
  const std::string session = member(after, "sessionID");
  // The answer names the run's session, whose outcome the page shows.
  EXPECT_NE(std::string::npos, started.text.find("\"session_id\":\t" + session)) << started.text;
  const std::string overview = ask(overviewDetail).stream.text();
  EXPECT_NE(std::string::npos,
            overview.find("\"SessionId\":" + session + ",\n\"color\": 1,\n\"result\": \"completed\""))
      << overview;
  EXPECT_NE(std::string::npos, overview.find("\"files\": \"1\"")) << overview;
  const std::string body = "{\"session_id\":" + session + "}";
  EXPECT_EQ("1", member(ask(monitorBackup, body).text, "changed_files"));
  MonitorReply log = ask(monitorLog, body);
  ASSERT_EQ(1u, log.stream.files.size());
  EXPECT_EQ(std::filesystem::canonical(dir.file("logs")).string(),
            std::filesystem::path(log.stream.files[0]).parent_path().string());
  EXPECT_EQ("{}", compactJson(ask(cpuUtilization).text));
}

TEST_F(MonitorEngine, TheStopButtonEndsTheRunAndTheProgressShowsItInterrupted) {
  MonitorReply started;
  std::thread backup([&] { started = ask(backupNow); });
  ASSERT_TRUE(appears(dir.file("ready")));
  EXPECT_TRUE(ask(monitorStopButton).result);
  backup.join();
  const std::string after = ask(monitorProgress).text;
  EXPECT_EQ("false", member(after, "inProgress")) << after;
  EXPECT_EQ("\"Blocks\"", member(after, "ProgressBarStyle")) << after;
  EXPECT_NE(std::string::npos, member(after, "currOp").find("nterrupted")) << after;
}

}  // namespace
}  // namespace vorn::test
