// The monitor handlers called directly, as the dispatcher calls them: a
// service record whose settings come from a real INI in a program folder of
// the test, a status.db made with the engine's own schema, and a recorded
// stream. A stand-in engine (a copy of sleep named as the engine, run from
// the folder) makes the installation's engine "run".
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "scheduler/console/recorded_reply.h"
#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "platform/process/spawn.h"
#include "scheduler/console/common/console_call.h"
#include "scheduler/service/service_state.h"
#include "support/test_support.h"

namespace vorn::test {

struct MonitorReply {
  std::string text;  // call.reply
  RecordedReply stream;
  bool result = false;
};

// The handler with the body, on a snapshot of the service's settings.
MonitorReply callHandler(service::ServiceState& state, console::ConsoleHandler handler, const std::string& body = "");
// The reply text as compact JSON (keeps the member order).
std::string compactJson(const std::string& reply);

class MonitorFolder : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 public:
  // Writes the INI and reads it into the service's settings.
  void useIni(const std::vector<std::string>& lines = {});
  MonitorReply ask(console::ConsoleHandler handler, const std::string& body = "") {
    return callHandler(*state, handler, body);
  }
  static std::string compact(const std::string& reply) { return compactJson(reply); }

  // Runs a statement with bound values on status.db.
  template <class... T>
  void exec(const std::string& sql, const T&... values) {
    DBStatement st(db.db, sql);
    ASSERT_TRUE(st.ok()) << sql;
    ASSERT_EQ(SQLITE_OK, st.bindAll(values...));
    ASSERT_EQ(SQLITE_DONE, st.step()) << sql;
  }
  void session(int64_t id, const std::string& date, const std::string& operation, const std::string& stage,
               int64_t errors = 0, int64_t retcode = 0, const std::string& logpath = "", const std::string& log = "");

  // The stand-in engine of the folder: started, and stopped again.
  void engineRuns();
  void engineStops();

  TempDir dir;
  std::unique_ptr<service::ServiceState> state;
  DBHandle db;
  std::unique_ptr<platform::ChildProcess> engine;
};

}  // namespace vorn::test
