// The engine-command requests over the tests' scripted engine: what each
// answers for what the engine printed, the argument vectors it runs, and the
// names it refuses before any engine runs.
#include <gtest/gtest.h>

#include <stdexcept>

#include "scheduler/console/console_monitor_fixture.h"
#include "engine/foundation/config/ini.h"
#include "engine/foundation/keys/keychain.h"
#include "scheduler/engine_control/fake_engine_fixture.h"
#include "platform/fs/files.h"
#include "scheduler/console/common/login_guard.h"
#include "scheduler/console/monitor/monitor_handlers.h"

namespace vorn::test {
namespace {

using namespace console;

class MonitorCommands : public FakeEngineFolder {
 protected:
  void SetUp() override {
    FakeEngineFolder::SetUp();
    writeFile(dir.file("vorn.ini"), "[Info]\norganization=acme\n");
    state = std::make_unique<service::ServiceState>();
    state->settings.config.path = dir.path();
    state->settings.config.baseName = "vorn";
    ASSERT_EQ(0, parseINI(state->settings.config, iniPathOf(state->settings.config)));
  }
  MonitorReply ask(ConsoleHandler handler, const std::string& body = "") { return callHandler(*state, handler, body); }

  std::unique_ptr<service::ServiceState> state;
};

TEST_F(MonitorCommands, EachRequestAnswersWhatTheEngineSaid) {
  const struct {
    const char* option;
    const char* script;
    ConsoleHandler handler;
    const char* reply;
    bool result;
  } cases[] = {
      {"sync", "print 0 synchronized\n", syncRemoteToLocal, "{\"response\":\"Vault synchronization complete\"}", true},
      {"sync", "print 3 two vaults differ\n", syncRemoteToLocal,
       "{\"response\":\"Synchronization completed, please see log file for important details\"}", true},
      {"firewall", "print Rules added.\n", firewallTest,
       "{\"response\":\"Firewall and account validation test succeeded.\",\"detail\":\"Rules added.\\n\"}", true},
      {"firewall", "print Access denied!\n", firewallTest,
       "{\"response\":\"Firewall and account validation test failed.\",\"detail\":\"Access denied!\\n\"}", true},
      {"testcommands", "print return code is 0\n", testCommands,
       "{\"response\":\"Test of commands returned without indicating an error, but there may have still been a "
       "problem so please verify results are what you expect.\"}",
       true},
      {"querymachines", "print 0 CORP/PC1 CORP/PC2\n", impersonationDomains,
       "{\"domains\":[{\"name\":\"CORP/PC1\",\"selected\":false},{\"name\":\"CORP/PC2\",\"selected\":true}]}", true},
      {"querymachines", "print 12 no account\n", impersonationDomains,
       "{\"domains\":[{\"name\":\"corp/pc2\",\"selected\":true}]}", true},
  };
  state->settings.config.domain = "corp";
  state->settings.config.computer = "pc2";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    script(c.option, c.script);
    MonitorReply r = ask(c.handler);
    EXPECT_EQ(c.reply, compactJson(r.text));
    EXPECT_EQ(c.result, r.result);
  }
  // The tests pass only when the engine's job says so.
  const struct {
    const char* script;
    bool passed;
  } verdicts[] = {{"print 0 connected\nprint return code is 0\n", true},
                  {"print return code is 5\n", false},
                  {"print return code is 0; check log file\nprint return code is 10\n", false},
                  {"print 0 connected\n", false}};
  for (const auto& v : verdicts) {
    SCOPED_TRACE(v.script);
    script("connect", v.script);
    EXPECT_EQ(v.passed, ask(throughputTest).result);
    script("testcommands", v.script);
    EXPECT_EQ(v.passed, ask(testCommands).result);
  }
  // Without an engine the tests fail rather than succeed.
  std::remove(dir.file("vorn").c_str());
  MonitorReply missing = ask(testCommands);
  EXPECT_EQ("{\"response\":\"Error\"}", compactJson(missing.text));
  EXPECT_FALSE(missing.result);
}

TEST_F(MonitorCommands, BackupNowStartsTheUploadAndAnswersAfterIt) {
  EXPECT_EQ("{\"response\":\t\"OK\"}", ask(backupNow).text);
  EXPECT_EQ("{\"response\":\t\"OK\"}", ask(backupFullNow).text);
  EXPECT_NE(std::string::npos, calls().find(" -upload\n")) << calls();
  EXPECT_NE(std::string::npos, calls().find(" -upload 1\n")) << calls();
  // An engine that cannot be run started no backup, and the answer says so.
  std::remove(dir.file("vorn").c_str());
  for (ConsoleHandler handler : {backupNow, backupFullNow}) {
    MonitorReply missing = ask(handler);
    EXPECT_EQ("{\"response\":\"FAIL\",\"detail\":\"The backup was not started: the engine could not be run.\"}",
              compactJson(missing.text));
    EXPECT_FALSE(missing.result);
  }
}

TEST_F(MonitorCommands, ImpersonationStoresTheCallerAndRetrievesThePlainComputer) {
  script("impersonate", "print 0 retrieved\n");
  ASSERT_EQ(0, setKeyChainEntry(state->settings.config, state->settings.secrets, 0, kKcKeyPassword, "", "", "",
                                "Console-Pass-77", "", "", 0, 0));
  const std::string caller =
      "\"first_name\":\"Ada\",\"last_name\":\"Byron\",\"phone\":\"555\",\"email\":\"ada@example.com\","
      "\"organization\":\"acme\",\"account\":\"ada1\",\"consolePassword\":\"Console-Pass-77\"";
  MonitorReply ok = ask(engineImpersonate, "{" + caller + ",\"domain_computer\":\"CORP/PC1\"}");
  EXPECT_EQ(
      "{\"response\":\"Succeeded\",\"detail\":\"Account retrieval was successful.\\tThe impersonated "
      "computer's history, settings and selections will be visible.\"}",
      compactJson(ok.text));
  EXPECT_EQ("Ada", state->settings.config.userfirstname);
  EXPECT_EQ("ada1", state->settings.config.account);
  std::string ini;
  ASSERT_TRUE(platform::readWholeFile(dir.file("vorn.ini"), ini).ok());
  EXPECT_NE(std::string::npos, ini.find(std::string("A\0d\0a\0", 6)));
  EXPECT_NE(std::string::npos, calls().find(" -impersonate CORP PC1\n")) << calls();

  // Names that are not plain are refused before any engine runs.
  for (const char* target : {"CORP", "CORP/PC1 -upload", "CORP/../PC1", "-x/PC1", "CORP/PC1\\\"x"}) {
    SCOPED_TRACE(target);
    const std::string before = calls();
    MonitorReply refused = ask(engineImpersonate, "{" + caller + ",\"domain_computer\":\"" + target + "\"}");
    EXPECT_EQ("{\"response\":\"Failed\",\"detail\":\"Retrieval failed!\"}", compactJson(refused.text));
    EXPECT_EQ(before, calls());
  }
  EXPECT_THROW(ask(engineImpersonate, "{\"domain_computer\":\"CORP/PC1\",\"consolePassword\":\"Console-Pass-77\"}"),
               std::invalid_argument);
}

// A take-over puts a vault's key chain, settings and selections in place of
// this computer's: without the console password it is refused before any
// engine runs or anything is stored.
TEST_F(MonitorCommands, ImpersonationWithoutTheConsolePasswordIsRefused) {
  script("impersonate", "print 0 retrieved\n");
  ASSERT_EQ(0, setKeyChainEntry(state->settings.config, state->settings.secrets, 0, kKcKeyPassword, "", "", "",
                                "Console-Pass-77", "", "", 0, 0));
  const std::string ini = readFile(dir.file("vorn.ini"));
  const std::string caller =
      "\"first_name\":\"Eve\",\"last_name\":\"X\",\"phone\":\"1\",\"email\":\"e@example.com\","
      "\"organization\":\"acme\",\"account\":\"eve\",\"domain_computer\":\"CORP/PC1\"";
  for (const std::string& password : {std::string(), std::string(",\"consolePassword\":\"\""),
                                      std::string(",\"consolePassword\":\"console-pass-77\"")}) {
    SCOPED_TRACE(password);
    MonitorReply refused = ask(engineImpersonate, "{" + caller + password + "}");
    EXPECT_EQ("{\"response\":\"Failed\",\"detail\":\"Retrieval refused: the console password is needed for a "
              "take-over.\"}",
              compactJson(refused.text));
    EXPECT_EQ(std::string::npos, calls().find("-impersonate")) << calls();
    EXPECT_EQ(ini, readFile(dir.file("vorn.ini")));
    EXPECT_NE("Eve", state->settings.config.userfirstname);
  }
}

TEST_F(MonitorCommands, TheAgreementsComeFromTheProgramFolder) {
  writeFile(dir.file("LICENSE.TXT"), "\xEF\xBB\xBFService terms\r\n\r\n \t");
  EXPECT_EQ("{\"response\":\"\xEF\xBB\xBFService terms\"}", compactJson(ask(loadServiceAgreement).text));
  writeFile(dir.file("LEGAL.TXT"), std::string("\xFF\xFEL\0e\0g\0a\0l\0\n\0", 14));
  EXPECT_EQ("{\"response\":\"Legal\"}", compactJson(ask(loadSoftwareAgreement).text));
  // A missing file is asked of the engine; when it makes none there is no reply.
  std::remove(dir.file("LEGAL.TXT").c_str());
  EXPECT_EQ("", ask(loadSoftwareAgreement).text);
  EXPECT_NE(std::string::npos, calls().find(" -legal\n")) << calls();
}

TEST_F(MonitorCommands, TheProcessorShareShowsOnlyWhileTheEngineRuns) {
  EXPECT_EQ("{}", compactJson(ask(cpuUtilization).text));
}

}  // namespace
}  // namespace vorn::test
