// The operations of the command line that this build has: the connection
// test, the flush session, the test of the before/after commands and the
// test of the SQL credentials.
#include <cstdio>
#include <cstdlib>

#include "engine/control/run/job_end.h"
#include "engine/control/cli/operations.h"
#include "engine/control/status/status_session.h"
#include "engine/foundation/system/child_process.h"
#include "engine/foundation/log/logger.h"
#include "engine/selection/sources/sql_source.h"
#include "engine/vaults/upkeep/accounting/storage_accounting.h"

namespace vorn {

namespace {

constexpr size_t kCommandOutputLimit = 32767;

struct CommandTexts {
  const char* running;   // level 4
  const char* returned;  // level 5
  const char* stage;     // the backup run's stage
};

constexpr CommandTexts kBefore{"Running before command [%s]", "Before command returned [%s] code: %d",
                               "running 'before' command"};
constexpr CommandTexts kAfter{"running after command [%s]", "After command returned [%s] code: %d",
                              "Running 'after' command"};

// Runs one configured command line through the shell, waiting for it and
// capturing its output; a stop request of the run stops it.
int runConfiguredCommand(Settings& settings, const std::string& commandLine, const CommandTexts& texts,
                         bool backupStages) {
  if (commandLine.empty()) return 0;
  if (settings.run.cancelFlag.load() != 0) {
    logMessage(nullptr, kLogDebug, "not run because the run is stopping: [%s]", commandLine.c_str());
    return kChildCancelled;
  }
  if (backupStages) (void)status_session_stage(settings.run, texts.stage, 0);  // a failure is logged there
  logMessage(nullptr, kLogInfo, texts.running, commandLine.c_str());
  ChildOptions options;
  options.outputLimit = kCommandOutputLimit;
  options.stopFlag = &settings.run.cancelFlag;
  std::string output;
  int rc = runShellCommand(settings, commandLine, output, options);
  logMessage(nullptr, kLogDebug, texts.returned, output.c_str(), rc);
  return rc;
}

}  // namespace

int runBeforeCommand(Settings& settings, bool backupStages) {
  return runConfiguredCommand(settings, settings.config.before, kBefore, backupStages);
}

int runAfterCommand(Settings& settings, bool backupStages) {
  return runConfiguredCommand(settings, settings.config.after, kAfter, backupStages);
}

int jobQuotaCheck(Settings& settings, int64_t& remainingBytes) {
  remainingBytes = -1;
  if (settings.config.quotamb == 0) return 0;
  logMessage(nullptr, kLogDebug, "Checking quota - begin");
  bool exceeded = false;
  uint64_t remaining = UINT64_MAX;
  int rc = check_quota(settings, exceeded, remaining);
  if (rc == 0 && !exceeded) {
    remainingBytes = remaining == UINT64_MAX ? -1 : static_cast<int64_t>(remaining);
    logMessage(nullptr, kLogDebug, "Checking quota - end");
    return 0;
  }
  // The quota message raised the error count, so an exceeded quota alone
  // ends with that count, not with 0.
  int final = finish_job(settings, std::abs(rc), false, true);
  return final != 0 ? final : 1;
}

int connectOperation(EngineRun& run) {
  // A vault that failed its test counts against the job: the connection test
  // is the check that every vault can be reached.
  return finish_job(run.settings, run.vaultFailed ? 1 : 0, true, false);
}

int flushOperation(EngineRun& run) {
  // The session must not stay at "beginning": a console would show it running.
  (void)status_session_stage(run.settings.run, "completed", 0);  // a failure is logged there
  return run.result;
}

int testCommandsOperation(EngineRun& run) {
  Settings& s = run.settings;
  (void)status_session_start(s, "test before/after commands", "commands");  // a failure is logged there
  if (s.config.before.empty() && s.config.after.empty())
    logMessage(nullptr, kLogNote, "No before or after command is set in the INI file; nothing to test");
  int before = runBeforeCommand(s, false);
  int after = runAfterCommand(s, false);
  // Testing the commands is the point of the run: a command that failed
  // fails the test.
  int result = before != 0 ? before : after;
  // A failure is logged there.
  (void)status_session_stage(s.run, result == 0 ? "completed" : "completed (with errors)", result);
  // The scheduling service reads the verdict from the output, as it reads a
  // job's.
  std::printf("return code is %d\n", result);
  std::fflush(stdout);
  return result;
}

int sqlTestOperation(EngineRun& run) {
  Settings& s = run.settings;
  (void)status_session_start(s, "testing SQL credentials", "sqltest");  // a failure is logged there
  const int good = testSQLCredentials(s, stdout);
  std::fflush(stdout);
  // The test's verdict is the run's: credentials that open the instance
  // succeed, anything else fails.
  const int result = good == 1 ? 0 : -1;
  (void)status_session_stage(s.run, "completed", result);  // a failure is logged there
  return result;
}

}  // namespace vorn
