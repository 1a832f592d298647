#include "scheduler/console/console_monitor_fixture.h"

#include <cjson/cJSON.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "engine/control/engine_fixture.h"
#include "engine/foundation/catalogue/status_db.h"
#include "engine/foundation/config/ini.h"
#include "scheduler/engine_control/engine_process.h"
#include "scheduler/service/settings_snapshot.h"

namespace vorn::test {

void MonitorFolder::SetUp() {
  state = std::make_unique<service::ServiceState>();
  state->settings.config.path = dir.path();
  state->settings.config.baseName = "vorn";
  useIni();
  ASSERT_EQ(0, openStatusDB(dir.file("status.db"), db));
}

void MonitorFolder::TearDown() {
  engineStops();
  (void)closeDB(db);
}

void MonitorFolder::useIni(const std::vector<std::string>& lines) {
  std::string ini = "[Info]\norganization=acme\n";
  for (const std::string& line : lines) ini += line + "\n";
  writeFile(dir.file("vorn.ini"), ini);
  ASSERT_EQ(0, parseINI(state->settings.config, iniPathOf(state->settings.config)));
}

MonitorReply callHandler(service::ServiceState& state, console::ConsoleHandler handler, const std::string& body) {
  MonitorReply r;
  const service::SettingsView snapshot = service::serviceSettingsView(state);
  console::ConsoleCall call{state, snapshot, "", "POST", body, r.text, r.stream, "127.0.0.1"};
  r.result = handler(call);
  return r;
}

std::string compactJson(const std::string& reply) {
  cJSON* tree = cJSON_Parse(reply.c_str());
  if (tree == nullptr) return "not JSON: " + reply;
  char* printed = cJSON_PrintUnformatted(tree);
  std::string text = printed;
  cJSON_free(printed);
  cJSON_Delete(tree);
  return text;
}

void MonitorFolder::session(int64_t id, const std::string& date, const std::string& operation, const std::string& stage,
                            int64_t errors, int64_t retcode, const std::string& logpath, const std::string& log) {
  exec(
      "INSERT INTO Session (sessionID,startdate,date,operation,stage,errors,retcode,logpath,log) "
      "VALUES (?,?,?,?,?,?,?,?,?);",
      id, date, date, operation, stage, errors, retcode, logpath, log);
}

void MonitorFolder::engineRuns() {
  engine = startStandInEngine(dir.path(), 60);
  for (int i = 0; i < 500 && service::isRunningInternal("vorn", dir.path()) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(0, service::isRunningInternal("vorn", dir.path()));
}

void MonitorFolder::engineStops() {
  if (!engine) return;
  kill(engine->pid(), SIGKILL);
  platform::ExitStatus status;
  (void)platform::waitChild(*engine, platform::deadlineAfter(10), status);
  engine.reset();
}

}  // namespace vorn::test
