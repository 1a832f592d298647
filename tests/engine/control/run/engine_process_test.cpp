// The engine as a program: its console lines, exit codes and status.db rows.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "engine/control/engine_fixture.h"
#include "engine/foundation/keys/keychain.h"
#include "platform/fs/files.h"
#include "platform/process/processes.h"
#include "platform/process/signals.h"

using namespace vorn::test;

namespace {

using Engine = EngineFolder;

std::string lastSession(Engine& e) {
  return e.sql("SELECT operation, stage, errors, retcode FROM Session ORDER BY rowid DESC LIMIT 1;");
}

bool processGone(const std::string& pidFile) {
  int pid = std::atoi(readFile(pidFile).c_str());
  return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
}

// Everything in the folder with its size, to see that nothing changed;
// files named in leave out (a running engine's own) are not looked at.
std::string folderSnapshot(const std::string& folder, const std::string& leaveOut = "") {
  std::string out;
  const std::string filter = leaveOut.empty() ? "" : " | grep -v -E '" + leaveOut + "'";
  runShell("cd '" + folder + "' && find . -type f -printf '%p %s %T@\\n' | sort" + filter, &out);
  return out;
}

}  // namespace

TEST_F(Engine, ConnectWithLocalVault) {
  EngineExit r = run({"-connect"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_EQ("Trying: Local\nConnection test(s) completed successfully\nreturn code is 0\n", r.output);
  EXPECT_EQ("test connection|completed|0|0\n", lastSession(*this));
  EXPECT_EQ("0\n", sql("SELECT count(*) FROM Message;"));
  // The measured local rates and the vault's name.
  EXPECT_EQ("1|1\n", sql("SELECT l1name='" + vaultFolder() + "', l1_mbs_up>0 AND l1_mbs_down>0 FROM Throughput;"));
  // The job end left a copy of status.db beside the vault's catalogues (the
  // archives keep another in the day's folder), with the session in it.
  std::string copies;
  runShell("find '" + vaultFolder() + "' -path '*/meta/*' -name status.db -not -path '*/[0-3][0-9]/status.db'",
           &copies);
  ASSERT_EQ(1, std::count(copies.begin(), copies.end(), '\n')) << copies;
  copies.pop_back();
  EXPECT_EQ("test connection|completed\n",
            sql("SELECT operation, stage FROM Session ORDER BY rowid DESC LIMIT 1;", copies));
  EXPECT_EQ("ok\n", sql("PRAGMA integrity_check;"));
}

TEST_F(Engine, WrongArgumentsPrintTheUsageAndTouchNothing) {
  const std::string before = folderSnapshot(dir.path());
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-connect", "extra"}, {"-upload", "1", "2"}, {"-r", "a", "b"}, {"-GUIX"}, {}}) {
    EngineExit r = run(args);
    EXPECT_EQ(87, r.status);
    ASSERT_GT(r.output.size(), 80u);
    EXPECT_EQ("options:" + std::string(71, ' ') + "\n", r.output.substr(0, 80));
    EXPECT_NE(std::string::npos, r.output.find("\n    -perf\t\t\t\t\n"));
    EXPECT_NE(std::string::npos, r.output.find("\n       (test VSS)\t\t\t\t\n"));
    EXPECT_EQ("\n" + std::string(79, ' ') + "\n", r.output.substr(r.output.size() - 81));
  }
  EXPECT_EQ(before, folderSnapshot(dir.path()));
}

TEST_F(Engine, OptionsAreMatchedWithoutRegardToLetterCase) {
  EngineExit r = run({"-NET"});
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.output.find("No servers were found\n")) << r.output;
}

TEST_F(Engine, UnreachableCriticalFolderEndsWith911) {
  writeFile(dir.file("blocker"), "a file where a folder is needed");
  writeIni({"logs=" + dir.file("blocker") + "/logs"});
  EngineExit r = run({"-connect"});
  EXPECT_EQ(exitByte(911), r.status) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("Exiting due to invalid path specified in a critical INI setting"));
  EXPECT_EQ(r.output.size() - 52, r.output.find("return code is 911; check log file for more details\n"));
  EXPECT_EQ("test connection|completed (with fatal error)|911|911\n", lastSession(*this));
  EXPECT_EQ("ok\n", sql("PRAGMA integrity_check;"));
}

// An Error or Fatal Error shows on the console as its message, never as the
// SQL of its Message row nor with the session log's "<br>"; the session log
// and the row keep their own forms.
TEST_F(Engine, ErrorsShowOnTheConsoleAsTheirMessage) {
  writeFile(dir.file("blocker"), "a file where a folder is needed");
  struct Case {
    const char* name;
    std::vector<std::string> iniLines, args;
    std::string consoleLine, logLine, messageRow;  // the line without its time stamp
  };
  const std::string notText =
      dir.file("vorn") + ": MSDN error 1113 encountered in command line conversion 1 to utf8.";
  const std::string noVault = "Both remote and local backups are turned off in INI";
  const Case cases[] = {
      // Before any session: on standard error, and no row.
      {"error without a session", {}, {"-pwe", "bad\xff" "utf8"}, "Error: " + notText + "\n",
       "Error   : " + notText + "<br>", ""},
      {"fatal error in a session", {"vault=" + dir.file("blocker") + "/vault"}, {"-connect"},
       "] Fatal Error: " + noVault + "\n", "Fatal Error: " + noVault + "<br>", "Fatal Error|" + noVault + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeIni(c.iniLines);
    ASSERT_EQ(0, runShell("rm -rf '" + dir.file("logs") + "' '" + statusDB() + "'"));
    EngineExit r = run(c.args);
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.output.find(c.consoleLine)) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("INSERT INTO")) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("<br>")) << r.output;
    std::string log;
    ASSERT_EQ(0, runShell("for f in '" + dir.file("logs") + "'/*; do iconv -f UTF-16 -t UTF-8 \"$f\"; done", &log));
    EXPECT_NE(std::string::npos, log.find(c.logLine + "\r\n")) << log;
    if (!c.messageRow.empty()) {
      EXPECT_EQ(c.messageRow, sql("SELECT type, msg FROM Message WHERE type='Fatal Error';"));
    }
  }
}

TEST_F(Engine, UnusableLocalVaultIsNoSuccessfulConnection) {
  writeFile(dir.file("blocker"), "a file where a folder is needed");
  writeIni({"vault=" + dir.file("blocker") + "/vault"});
  EngineExit r = run({"-connect"});
  EXPECT_NE(0, r.status);
  EXPECT_EQ(std::string::npos, r.output.find("Connection test(s) completed successfully")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("return code is 911; check log file for more details")) << r.output;
}

TEST_F(Engine, SettingsThatCannotBeReadStopTheJob) {
  ASSERT_TRUE(platform::removeFile(dir.file("vorn.key")).ok());
  EngineExit r = run({"-connect"});
  EXPECT_EQ(exitByte(-50), r.status);
  EXPECT_EQ("readINI() returned error code -50\nexiting\n", r.output);
  EXPECT_FALSE(platform::pathExists(vaultFolder()));
}

// A key chain cut short, or one whose records do not decode, would read as
// one with no identity, which becomes this computer's host name: the job
// stops instead, says why in its session log, and files nothing under any
// name.
TEST_F(Engine, KeyChainCutShortOrUndecodableStopsTheJobAndTheSessionLogSaysWhy) {
  const std::string whole = readFile(dir.file("vorn.key"));
  std::string garbage = whole.substr(0, 4);
  for (uint32_t x = 2463534242u; garbage.size() < whole.size();) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    garbage += static_cast<char>(x);
  }
  struct Case {
    const char* name;
    std::string file;
    int result;
    const char* reason;
  } cases[] = {
      {"cut inside the identity", whole.substr(0, 1000), vorn::kKeyChainTooSmall, "cannot be read whole"},
      {"cut inside the last field", whole.substr(0, 30935), vorn::kKeyChainTooSmall, "cannot be read whole"},
      {"records that do not decode", garbage, vorn::kKeyChainUndecodable, "holds records that do not decode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir.file("vorn.key"), c.file);
    EngineExit r = run({"-connect"});
    EXPECT_EQ(exitByte(c.result), r.status) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("completed successfully")) << r.output;
    std::string logs;
    ASSERT_EQ(0, runShell("cat '" + dir.path() + "'/logs/*.html", &logs));
    std::string wide;
    for (char ch : std::string(c.reason)) wide += std::string{ch, '\0'};
    EXPECT_NE(std::string::npos, logs.find(wide));
    EXPECT_FALSE(platform::pathExists(statusDB()));
    EXPECT_FALSE(platform::pathExists(vaultFolder()));
    EXPECT_EQ(c.file, readFile(dir.file("vorn.key")));
  }
}

TEST_F(Engine, SecondEngineStopsBeforeTouchingAnything) {
  writeIni({"before=" + blockingCommand()});
  auto first = start({"-testcommands"});
  ASSERT_TRUE(appears(dir.file("ready")));
  // The first engine goes on writing its status catalogue (its session row
  // and touches are committed in groups, some after its command started):
  // that catalogue is looked at through the refused engine's rows alone.
  const std::string running = "^\\./status\\.db";
  const std::string refused = "SELECT COUNT(*) FROM Session WHERE operation='test connection';";
  const std::string before = folderSnapshot(dir.path(), running);

  const std::string refusal =
      "2 instance(s) of same backup/restore engine is already running.  There should only every be at most 1 "
      "instance.\n";
  EngineExit second = run({"-connect"});
  EXPECT_EQ(exitByte(-55), second.status);
  EXPECT_EQ(refusal, second.output);
  // The same from another program file pointed at this folder.
  EngineExit elsewhere;
  elsewhere.status = runShell("VORN_PROGRAM_FOLDER='" + dir.path() + "' '" + builtProgram("vorn") + "' -connect",
                              &elsewhere.output);
  EXPECT_EQ(exitByte(-55), elsewhere.status);
  EXPECT_EQ(refusal, elsewhere.output);
  EXPECT_EQ(before, folderSnapshot(dir.path(), running));
  EXPECT_EQ("0\n", sql(refused));

  writeFile(dir.file("go"), "");
  EngineExit r = finish(*first);
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("return code is 0")) << "the service reads the verdict here";
  EXPECT_EQ("test before/after commands|completed|0|0\n", lastSession(*this));
}

// A stop request while the before command runs: the command is stopped, the
// interruption recorded on the main thread, the catalogues closed, and the
// exit code tells which request it was.
struct StopCase {
  const char* name;
  int signal;
  int exitStatus;
  const char* stage;
  const char* interruptLine;
  bool fromConsole = false;  // the console's Stop: SIGTERM with its mark
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class EngineStop : public EngineFolder, public ::testing::WithParamInterface<StopCase> {};

TEST_P(EngineStop, RecordsTheInterruptedStage) {
  const StopCase& c = GetParam();
  writeIni({"before=" + blockingCommand(), "after=touch '" + dir.file("after-ran") + "'"});
  auto engine = start({"-testcommands"});
  ASSERT_TRUE(appears(dir.file("ready")));
  if (c.fromConsole) {
    sigval value{};
    value.sival_int = platform::kStopFromConsole;
    ASSERT_EQ(0, sigqueue(engine->pid(), c.signal, value));
  } else {
    ASSERT_EQ(0, kill(engine->pid(), c.signal));
  }
  EngineExit r = finish(*engine);

  EXPECT_EQ(c.exitStatus, r.status) << r.output;
  EXPECT_TRUE(processGone(dir.file("command.pid")));
  EXPECT_FALSE(platform::pathExists(dir.file("after-ran")));  // nothing more runs once stopped
  // The stop is the run's outcome, not one of its errors: nothing failed
  // before it, and every record says so.
  EXPECT_EQ(std::string("test before/after commands|") + c.stage + "|0|-123\n", lastSession(*this));
  const std::string recorded = sql("SELECT type, msg FROM Message WHERE type='Interrupt';");
  EXPECT_EQ(0u, recorded.rfind(std::string("Interrupt|") + c.interruptLine, 0)) << recorded;
  EXPECT_EQ(1, std::count(recorded.begin(), recorded.end(), '\n')) << recorded;
  // A stopped run never ends as one without errors.
  EXPECT_EQ(std::string::npos, r.output.find("no errors")) << r.output;
  EXPECT_EQ("ok\n", sql("PRAGMA integrity_check;"));
  EXPECT_NE(std::string::npos, r.output.find(c.interruptLine));  // Interrupt lines reach the console
}

INSTANTIATE_TEST_SUITE_P(
    Signals, EngineStop,
    // A SIGTERM names its sender (here the test); only the console's Stop
    // is a stop by the user.
    ::testing::Values(StopCase{"SIGTERM", SIGTERM, exitByte(717), "completed (Interrupted - stop request)",
                               "Stopped by a termination signal (SIGTERM) from process "},
                      StopCase{"ConsoleStop", SIGTERM, exitByte(717), "completed (Interrupted - stopped by user)",
                               "Manually stopped from GUI", true},
                      StopCase{"SIGINT", SIGINT, exitByte(-123), "completed (Interrupted - CTRL_BREAK_EVENT)",
                               "received CTRL_C_EVENT interrupt from Microsoft Windows"},
                      StopCase{"SIGHUP", SIGHUP, exitByte(-123), "completed (Interrupted - logoff)",
                               "received CTRL_LOGOFF_EVENT interrupt from Microsoft Windows"}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// A stop that comes as the engine starts, before its handlers are in place
// (the service stops a run it has only just started): it waits, blocked,
// until they are, and is then handled as a later one would be: the stop's
// code, its line, and nothing started.
TEST_F(Engine, AStopAsItStartsIsHandledLikeALaterOne) {
  struct Case {
    const char* name;
    int signal;
    int exitStatus;
    const char* line;
  } cases[] = {
      {"SIGTERM", SIGTERM, exitByte(717), "Stopped by a termination signal (SIGTERM) from process "},
      {"SIGINT", SIGINT, exitByte(-123), "received CTRL_C_EVENT interrupt from Microsoft Windows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::SpawnRequest request;
    request.argv = {dir.file("vorn"), "-connect"};
    request.workingFolder = dir.path();
    request.stopSignalsHeld = true;  // what the engine's main does, from the very first instruction on
    platform::ChildProcess engine;
    ASSERT_EQ(0u, platform::spawnChild(request, engine));
    ASSERT_EQ(0, kill(engine.pid(), c.signal));
    const EngineExit r = finish(engine);
    EXPECT_EQ(c.exitStatus, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find(c.line)) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("Trying: Local")) << "the connection test never started";
  }
}

// A program of the test folder that outlived what started it (an engine the
// service ran, left behind by a failed test) is stopped with the test.
TEST_F(Engine, TheTestsEndStopsAProgramOfItsFolderThatOutlivedItsStarter) {
  writeFile(dir.file("vorn"), readFile("/bin/sleep"));  // a stand-in named as the folder's engine
  chmod(dir.file("vorn").c_str(), 0755);
  platform::SpawnRequest request;
  request.argv = {"/bin/sh", "-c", dir.file("vorn") + " 1000 & echo $!"};
  platform::ChildProcess shell;
  ASSERT_EQ(0u, platform::spawnChild(request, shell));
  const EngineExit started = finish(shell);  // the shell ends; its sleep goes on, adopted by init
  const int orphan = std::atoi(started.output.c_str());
  ASSERT_GT(orphan, 0) << started.output;
  // The shell names its child as soon as it has forked it: the child may
  // still be the shell until it has started the folder's program.
  const std::string program = platform::resolvedPath(dir.file("vorn"));
  for (int i = 0; i < 3000 && platform::processExecutable(orphan) != program; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(program, platform::processExecutable(orphan));
  TearDown();
  EXPECT_TRUE(platform::processExecutable(orphan).empty());
  SetUp();
}
