// Finding, measuring and stopping this installation's engine, and running
// commands: against the fake engine as a real process.
#include <gtest/gtest.h>

#include <thread>

#include <unistd.h>

#include "scheduler/engine_control/fake_engine_fixture.h"
#include "platform/exit_status.h"
#include "platform/fs/files.h"
#include "platform/process/process_handle.h"
#include "platform/result_codes.h"
#include "scheduler/engine_control/engine_process.h"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
using service::EngineFigures;

class EngineProcessTest : public FakeEngineFolder {};

platform::ExitStatus reaped(platform::ChildProcess& child) {
  platform::ExitStatus status;
  EXPECT_TRUE(platform::waitChild(child, platform::deadlineAfter(kPatienceSeconds), status));
  return status;
}

TEST_F(EngineProcessTest, FindsAndMeasuresOnlyThisInstallationsEngine) {
  TempDir other;
  installFake(other.path());
  writeFile(other.file("fake_engine.script"), "print ready\nhang\n");
  auto elsewhere = startUntil(other.file("vorn"), {"-upload"}, "ready");

  // The same program under the same name in another folder is not ours.
  EngineFigures figures;
  EXPECT_EQ(0, service::isRunningInternal("vorn", dir.path(), figures));
  EXPECT_EQ(0u, figures.workingSet);
  EXPECT_EQ(0, service::terminateIfRunning(settings.config, 200ms));
  EXPECT_EQ(service::kEngineNotFound, service::engine_terminate(settings.config, elsewhere->pid(), 200ms));
  EXPECT_TRUE(platform::pathExists("/proc/" + std::to_string(elsewhere->pid()) + "/exe"));

  script("script", "fill 300000\nprint ready\nhang\n");
  auto ours = startUntil(dir.file("vorn"), {"-upload"}, "ready");
  EXPECT_EQ(ours->pid(), service::isRunningInternal("vorn", dir.path(), figures));
  EXPECT_GT(figures.workingSet, 0u);
  EXPECT_GE(figures.writeKB, 290u);  // what it printed
  EXPECT_LE(figures.cpuPercent, 100u);
  EXPECT_EQ(ours->pid(), service::isRunningInternal("vorn", dir.path()));
}

TEST_F(EngineProcessTest, TerminateAsksFirstAndKillsOnlyWhatIgnoresIt) {
  struct Case {
    const char* script;
    bool ended717;  // ended by itself with the engine's SIGTERM code
  } cases[] = {{"print ready\nhang\n", true}, {"ignoreterm\nprint ready\nhang\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    script("script", c.script);
    auto engine = startUntil(dir.file("vorn"), {"-upload"}, "ready");
    EXPECT_EQ(engine->pid(), service::terminateIfRunning(settings.config, 500ms));
    const platform::ExitStatus status = reaped(*engine);
    if (c.ended717) {
      EXPECT_TRUE(status.exited);
      EXPECT_EQ(platform::exitStatusOfResult(platform::code(platform::Result::Closed)),
                status.exitCode);  // the exit status of 717
    } else {
      EXPECT_EQ(9, status.signal);  // SIGKILL
      EXPECT_NE(std::string::npos, log().find("killed with 765"));
    }
    EXPECT_EQ(0, service::isRunningInternal("vorn", dir.path()));
  }
}

TEST_F(EngineProcessTest, EngineTerminateEndsTheWholeGroup) {
  struct Case {
    const char* script;
    int result;
  } cases[] = {{"grandchild 60000\nprint ready\nhang\n", 0},
               {"grandchild 60000\nignoreterm\nprint ready\nhang\n", platform::code(platform::Result::Killed)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    script("script", c.script);
    // Started as the engine starts it: a process group of its own.
    platform::SpawnRequest request;
    request.argv = {dir.file("vorn"), "-upload"};
    request.readUntilPipeCloses = true;
    platform::ChildProcess engine;
    ASSERT_EQ(0u, platform::spawnChild(request, engine));
    std::string seen;
    ASSERT_TRUE(readUntil(engine, "ready", seen));
    EXPECT_EQ(c.result, service::engine_terminate(settings.config, engine.pid(), 500ms));
    // The grandchild held the output open for a minute: the pipe closes
    // now only because it was stopped with its parent.
    std::string chunk;
    platform::ReadStatus status;
    while ((status = platform::readChildOutput(engine, chunk, platform::deadlineAfter(20))) ==
           platform::ReadStatus::Data)
      seen += chunk;
    EXPECT_EQ(platform::ReadStatus::End, status);
    EXPECT_EQ(std::string::npos, seen.find("grandchild done"));
    reaped(engine);
  }
}

TEST_F(EngineProcessTest, ExecCaptureTakesEverythingUntilTheLastHolderEnds) {
  // The engine ends at once; its child keeps the output open a while longer.
  script("script", "fill 40000\nprint first part\ngrandchild 300\nprint return code is 0\nexit 3\n");
  std::string output;
  ASSERT_EQ(0, service::execCapture({dir.file("vorn"), "-sel"}, dir.path(), output));
  EXPECT_GT(output.size(), 40000u);
  EXPECT_NE(std::string::npos, output.find("first part\nreturn code is 0\n"));
  EXPECT_NE(std::string::npos, output.find("grandchild done"));

  EXPECT_EQ(platform::code(platform::Result::Failed), service::execCapture({dir.file("missing")}, dir.path(), output));
  EXPECT_EQ(platform::code(platform::Result::Failed),
            service::ExecCommand({dir.file("missing")}, dir.path(), output, true, 0));
}

TEST_F(EngineProcessTest, ExecCommandStartsAtThePrioritysNiceValue) {
  int own = 0;
  ASSERT_TRUE(platform::readProcessNice(getpid(), own));
  struct Case {
    int32_t priority;
    int nice;
  } cases[] = {{0, own}, {1, std::max(own, 10)}, {2, 19}, {7, own}};
  std::string expected;
  for (const Case& c : cases) {
    std::string output;
    EXPECT_EQ(0, service::ExecCommand({dir.file("vorn"), "-upgrade"}, dir.path(), output, true, c.priority));
    expected += "nice=" + std::to_string(c.nice) + " -upgrade\n";
  }
  EXPECT_EQ(expected, calls());
  int after = 0;
  ASSERT_TRUE(platform::readProcessNice(getpid(), after));
  EXPECT_EQ(own, after);  // the service itself keeps its priority
}

// The service sees the engine's whole code however large: from the exit
// status, or from the job's "return code is" line where the status stands
// for many codes.
// The engine starts at the INI priority's nice value and I/O class, not at
// whatever the thread that starts it runs at.
TEST_F(EngineProcessTest, AnEngineStartsAtTheIniPriorityWhateverItsStarterRunsAt) {
  script("upload", "ioclass\n");
  const struct {
    int32_t priority;
    const char* nice;
    const char* io;
  } cases[] = {{0, "nice=0 -upload\n", "io=other"}, {2, "nice=19 -upload\n", "io=idle"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.priority);
    (void)platform::removeFileIfPresent(dir.file("fake_engine.calls"));
    std::string output;
    service::EngineEnd end;
    std::thread starter([&] {
      ASSERT_TRUE(platform::setThreadNice(-5));
      EXPECT_EQ(0, service::execEngine({dir.file("vorn"), "-upload"}, dir.path(), output, end,
                                       std::chrono::milliseconds(0), c.priority));
    });
    starter.join();
    EXPECT_EQ(c.nice, calls());
    EXPECT_NE(std::string::npos, output.find(c.io)) << output;
  }
}

TEST_F(EngineProcessTest, TheServiceLogsTheEnginesWholeCode) {
  const struct {
    const char* script;
    const char* line;
  } cases[] = {
      {"exit 911\n", "Engine [-upload] ended with code 911\r\n"},
      {"exit 717\n", "Engine [-upload] ended with code 717: the run was stopped\r\n"},
      {"exit -123\n", "Engine [-upload] ended with code -123: the run was stopped\r\n"},
      {"print return code is 4321; check log file for more details\nexit 4321\n",
       "Engine [-upload] ended with code 4321\r\n"},
      {"exit 4321\n", "Engine [-upload] ended with exit status 125\r\n"},
  };
  Settings live;
  live.config.path = dir.path();
  live.config.baseName = "vorn";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    script("upload", c.script);
    ASSERT_EQ(0u, service::engine_spawn(live.config, {"-upload"}));
    ASSERT_TRUE(service::waitEngineSpawns(30s));
    EXPECT_NE(std::string::npos, log().find(c.line)) << log();
  }
}

TEST_F(EngineProcessTest, SpawnRunsTheEngineDetachedOnASnapshot) {
  script("upload", "print uploading\nsleep 200\n");
  Settings live;
  live.config.path = dir.path();
  live.config.baseName = "vorn";
  live.config.debug = 1;
  EXPECT_EQ(0u, service::engine_spawn(live.config, {"-upload", "1"}));
  // The launcher's record may change at once: the thread has its own copy.
  live.config.path = "/nonexistent";
  ASSERT_TRUE(service::waitEngineSpawns(30s));
  EXPECT_EQ("nice=" + std::to_string([] {
              int n = 0;
              EXPECT_TRUE(platform::readProcessNice(getpid(), n));
              return n;
            }()) + " -upload 1\n",
            calls());
  EXPECT_NE(std::string::npos, log().find("Successfully spawned engine thread [-upload 1]"));
  EXPECT_NE(std::string::npos, log().find("Engine returned 0"));
}

}  // namespace
}  // namespace vorn::test
