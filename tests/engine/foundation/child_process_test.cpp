/*
 * Runs real shell scripts and tools through the child-process functions and checks the result
 * code, the captured output and what is still running afterwards. Most tests write a script into
 * the fixture's temporary folder and hand its path to runCommandCaptured with the limits under
 * test. What a child did beyond its output is learnt through files: it writes a process ID or a
 * marker, which the test reads or waits for. The progress and stop tests need that order, since
 * one side's file releases the other.
 */
#include "platform/result_codes.h"
#include "engine/foundation/system/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/fs/files.h"
#include "support/test_support.h"

using namespace vorn;
using vorn::test::TempDir;

namespace {

// Writes an executable shell script and returns its path.
std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir.file(name);
  vorn::test::writeFile(path, "#!/bin/sh\n" + body + "\n");
  // The scripts are started by their path, so they need the execute bit; the "not-executable" file
  // further down shows the start failing without it.
  chmod(path.c_str(), 0755);
  return path;
}

// Signal 0 delivers nothing and only asks whether the process exists. A zombie still holds its ID,
// so ESRCH means ended and also reaped. Text without a number reads as 0 and counts as not gone;
// that check also keeps kill(0, ...) from addressing the test's own process group.
bool processGone(const std::string& pidFile) {
  int pid = std::atoi(vorn::test::readFile(pidFile).c_str());
  return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
}

// Waits (bounded) until a file that another process writes appears.
bool appears(const std::string& path) {
  // 500 tries of 10 ms give up after about 5 seconds; the check after the loop still catches a
  // file that came during the last sleep.
  for (int i = 0; i < 500 && !platform::pathExists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return platform::pathExists(path);
}

// What the imaging callbacks received, in the order of the calls.
struct RecordedProgress {
  std::vector<std::string> stages;
  std::vector<int> percents;
  int saves = 0;
};

}  // namespace

// googletest builds a new fixture for each test, so scripts, pid files and callbacks set in
// settings_ do not reach the next test.
class ChildProcesses : public ::testing::Test {
 protected:
  TempDir dir_;
  Settings settings_;
};

TEST_F(ChildProcesses, ScriptTable) {
  struct Case {
    const char* name;
    std::string body;
    int timeLimit;
    // In "big-capped" the child prints 102400 bytes and 1000 are kept, yet the result stays 0: the
    // excess is dropped without breaking the pipe under tr.
    size_t outputLimit;
    int result;
    // Compared for children that time out or die by a signal too: what they printed before must
    // survive. "exit3" writes to stderr only, so both streams have to land here.
    std::string output;
  } cases[] = {
      {"chunks", "printf 'one\\n'; sleep 0.05; printf 'two\\n'; sleep 0.05; printf 'three\\n'", 10,
       kDefaultOutputLimit, 0, "one\ntwo\nthree\n"},
      {"progress", "printf 'Creating image (45%%).\\n'", 10, kDefaultOutputLimit, 0, "Creating image (45%).\n"},
      {"exit3", "echo 'cannot open volume' >&2; exit 3", 10, kDefaultOutputLimit, 3, "cannot open volume\n"},
      {"never", "echo started; while :; do sleep 1; done", 1, kDefaultOutputLimit, kChildTimedOut, "started\n"},
      {"big", "head -c 102400 /dev/zero | tr '\\0' x", 10, kDefaultOutputLimit, 0, std::string(102400, 'x')},
      {"big-capped", "head -c 102400 /dev/zero | tr '\\0' x", 10, 1000, 0, std::string(1000, 'x')},
      {"stdin-closed", "cat; echo done", 10, kDefaultOutputLimit, 0, "done\n"},
      {"signalled", "echo bye; kill -9 $$", 10, kDefaultOutputLimit, kChildSignalled, "bye\n"},
  };
  for (const auto& c : cases) {
    ChildOptions options;
    options.timeLimitSeconds = c.timeLimit;
    options.outputLimit = c.outputLimit;
    std::string output;
    EXPECT_EQ(c.result, runCommandCaptured(settings_, {script(dir_, c.name, c.body)}, output, options)) << c.name;
    EXPECT_EQ(c.output, output) << c.name;
  }
}

TEST_F(ChildProcesses, ArgumentsReachTheChildUntouched) {
  std::string output;
  // printf repeats its format for each argument left over, so the bars show where each one ended,
  // and the empty last one still adds a bar. A shell in between would have run $(id) and dropped
  // the quotes.
  EXPECT_EQ(0, runCommandCaptured(settings_, {"printf", "%s|", "a b", "$(id);*", "'\"", ""}, output));
  EXPECT_EQ("a b|$(id);*|'\"||", output);
}

TEST_F(ChildProcesses, WorkingFolderAndStartFailures) {
  ChildOptions options;
  options.workingFolder = dir_.path();
  std::string output;
  EXPECT_EQ(0, runCommandCaptured(settings_, {"pwd"}, output, options));
  EXPECT_EQ(dir_.path() + "\n", output);
  // A missing path, a name not on PATH, a file without the execute bit, a missing working folder
  // and an empty command all give the same Failed code.
  EXPECT_EQ(platform::code(platform::Result::Failed), runCommandCaptured(settings_, {dir_.file("missing")}, output));
  EXPECT_EQ(platform::code(platform::Result::Failed), runCommandCaptured(settings_, {"vorn-no-such-tool"}, output));
  vorn::test::writeFile(dir_.file("not-executable"), "#!/bin/sh\n");
  EXPECT_EQ(platform::code(platform::Result::Failed),
            runCommandCaptured(settings_, {dir_.file("not-executable")}, output));
  // pwd itself can be started, so this failure comes from the folder alone: the child must not run
  // somewhere else instead.
  options.workingFolder = dir_.file("no-folder");
  EXPECT_EQ(platform::code(platform::Result::Failed), runCommandCaptured(settings_, {"pwd"}, output, options));
  EXPECT_EQ(platform::code(platform::Result::Failed), runCommandCaptured(settings_, {}, output));
}

TEST_F(ChildProcesses, TimeLimitStopsAChildThatIgnoresSigterm) {
  ChildOptions options;
  options.timeLimitSeconds = 1;
  options.killGraceMilliseconds = 100;
  std::string output;
  std::string pidFile = dir_.file("pid");
  // The shell ignores SIGTERM and its sleeps inherit that, so only SIGKILL ends it. The pid is
  // written first, so that it is on disk well before the limit of one second.
  std::string body = "echo $$ > '" + pidFile + "'; trap '' TERM; while :; do sleep 0.1; done";
  EXPECT_EQ(kChildTimedOut, runCommandCaptured(settings_, {script(dir_, "stubborn", body)}, output, options));
  EXPECT_TRUE(processGone(pidFile));  // killed and reaped, not left a zombie
}

TEST_F(ChildProcesses, EndsWhenTheChildEndsEvenIfItsBackgroundJobHoldsTheOutput) {
  ChildOptions options;
  options.timeLimitSeconds = 20;
  std::string output;
  std::string pidFile = dir_.file("bg");
  // The background sleep inherits the output and holds it open for 30 seconds. A reader waiting
  // for end of file would hit the 20 second limit and report a timeout instead of 5.
  std::string body = "sleep 30 & echo $! > '" + pidFile + "'; echo started; exit 5";
  EXPECT_EQ(5, runCommandCaptured(settings_, {script(dir_, "leaves-job", body)}, output, options));
  EXPECT_EQ("started\n", output);
  kill(std::atoi(vorn::test::readFile(pidFile).c_str()), SIGKILL);
}

TEST_F(ChildProcesses, DetachedChildRunsOnItsOwn) {
  ChildOptions options;
  options.detach = true;
  // Filled beforehand, so the check for "" proves that a detached run clears the output rather
  // than leaving it alone.
  std::string output = "old";
  std::string marker = dir_.file("marker");
  EXPECT_EQ(0, runCommandCaptured(settings_, {script(dir_, "detached", "echo ran > '" + marker + "'")}, output,
                                  options));
  EXPECT_EQ("", output);
  // The call may return before the script has run, so the marker is waited for.
  EXPECT_TRUE(appears(marker));
}

TEST(ChildProgress, PercentInOutput) {
  struct Case {
    const char* text;
    // -1 means no progress, because 0 is a real value. A fraction is cut off (12.5 gives 12), 100
    // is the highest number taken, and the text must have the whole form from "(" to "%).".
    int percent;
  } cases[] = {
      {"Creating a shadow copy (45%).", 45},
      {"(0%). then (100%).", 100},
      {"Copied ( 7%).", 7},
      {"(12.5%).", 12},
      {"(Copied 45%).", -1},  // no number after "(": no progress, not 0
      {"(abc%).", -1},
      {"(101%).", -1},
      {"(45%)", -1},
      {"45%).", -1},
      {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.percent, findProgressPercent(c.text)) << c.text;
}

TEST_F(ChildProcesses, ImagingProgressIsRecordedChunkByChunk) {
  RecordedProgress seen;
  // The tool prints its next percent only after the previous one was
  // recorded, so each arrives in a chunk of its own.
  std::string go = dir_.file("go");
  settings_.run.sinks.imaging = {
      [&](Settings&, const std::string& stage, int rc) {
        seen.stages.push_back(stage + "/" + std::to_string(rc));
        return 0;
      },
      [&](Settings&, int percent) {
        seen.percents.push_back(percent);
        // The file's number is the count so far: the first percent creates go1 and the second go2,
        // and the script waits for each before it prints on.
        vorn::test::writeFile(go + std::to_string(seen.percents.size()), "");
        return 0;
      },
      [&](Settings&) { ++seen.saves; },
  };
  // The last percent is split on purpose: "(10" and "0%)." are printed 0.05 seconds apart, and
  // only joined do they read as 100. The noise before it must record nothing.
  std::string body = "printf 'Copy (0%%).'; while [ ! -e '" + go + "1' ]; do sleep 0.01; done\n"
                     "printf ' Copy (45%%).'; while [ ! -e '" + go + "2' ]; do sleep 0.01; done\n"
                     "printf ' noise'; printf ' Copy (10'; sleep 0.05; printf '0%%).\\n'";
  ChildOptions options;
  options.progress = true;
  // The script would wait forever for a percent that was never recorded; the limit turns that into
  // a failed result.
  options.timeLimitSeconds = 20;
  std::string output;
  EXPECT_EQ(0, runCommandCaptured(settings_, {script(dir_, "imaging", body)}, output, options));
  EXPECT_EQ((std::vector<std::string>{"imaging disk(s)/0"}), seen.stages);
  EXPECT_EQ((std::vector<int>{0, 45, 100}), seen.percents);
  // One save for each recorded percent.
  EXPECT_EQ(3, seen.saves);
  EXPECT_EQ("Copy (0%). Copy (45%). noise Copy (100%).\n", output);
}

TEST_F(ChildProcesses, ShellOnlyForConfiguredCommandLines) {
  std::string output;
  // The arithmetic and the pipe work only in a shell: 1+2 gives 3, which tr turns into x. The
  // shell's own exit code comes back.
  EXPECT_EQ(4, runShellCommand(settings_, "echo $((1+2)) | tr 3 x; exit 4", output));
  EXPECT_EQ("x\n", output);
}

TEST_F(ChildProcesses, SystemCommandFoundOnPath) {
  TempDir bin;
  // $# is the argument count, so exit code 2 shows that "one arg" arrived as a single argument.
  script(bin, "vorn-fake-tool", "pwd > '" + dir_.file("cwd") + "'; exit $#");
  // Copied into a string, because setenv may invalidate the pointer that getenv returned.
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (bin.path() + ":" + oldPath).c_str(), 1);
  int rc = runSystem32Command(settings_, {"vorn-fake-tool", "one arg", "two"});
  // PATH belongs to the whole process, so it is put back before the checks.
  setenv("PATH", oldPath.c_str(), 1);
  EXPECT_EQ(2, rc);
  EXPECT_EQ("/\n", vorn::test::readFile(dir_.file("cwd")));
  EXPECT_EQ(platform::code(platform::Result::Failed), runSystem32Command(settings_, {"vorn-no-such-tool"}));
}

TEST_F(ChildProcesses, StartScheduler) {
  settings_.config.path = dir_.path();
  settings_.config.baseName = "vorn";
  EXPECT_EQ(1, startScheduler(settings_));  // missing: nothing started
  std::string record = dir_.file("record");
  // The script stands in under the name vorn_scheduler in the configured folder. It records its
  // arguments and working folder, and its exit code 7 must come back as the result.
  script(dir_, "vorn_scheduler", "echo \"$* in $(pwd)\" > '" + record + "'; exit 7");
  EXPECT_EQ(7, startScheduler(settings_));
  EXPECT_EQ("-s in " + dir_.path() + "\n", vorn::test::readFile(record));
}

TEST_F(ChildProcesses, NoUpgradePrerequisitesMissing) {
  // The answer is printed as well as returned, so the capture has to begin before the call.
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, checkUpgradePrerequisites(settings_));
  EXPECT_EQ("0\n", testing::internal::GetCapturedStdout());
}

TEST_F(ChildProcesses, StopFlagStopsTheChildAtOnce) {
  std::string pidFile = dir_.file("pid"), ready = dir_.file("ready");
  // ready is touched after the pid is written, so seeing it means the pid file is complete. exec
  // keeps the shell's process ID, so that pid is the sleep itself.
  std::string body = "echo $$ > '" + pidFile + "'; touch '" + ready + "'; exec sleep 60";
  // Never lowered again, so the last run of this test starts with the flag already raised.
  std::atomic<int32_t> stop{0};
  // runCommandCaptured blocks this thread until the child ends, so the flag has to be raised from
  // another one.
  std::thread requester([&] {
    if (appears(ready)) stop.store(1);
  });
  ChildOptions options;
  options.stopFlag = &stop;
  std::string output;
  int rc = runCommandCaptured(settings_, {script(dir_, "waits", body)}, output, options);
  requester.join();
  EXPECT_EQ(kChildCancelled, rc);
  EXPECT_TRUE(processGone(pidFile));
  // A flag raised before the start stops the child too.
  EXPECT_EQ(kChildCancelled, runShellCommand(settings_, "sleep 60", output, options));
}
