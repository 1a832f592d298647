// Running other programs: tools whose output the engine reads (and, for the
// imaging tools, whose progress it follows), system commands, and the
// scheduling service's program.
//
// A child is always given an argument vector and started without a shell,
// so no text of ours is ever split or interpreted. The one exception is
// runShellCommand, which exists for the INI before/after commands: running
// the user's configured command line is that feature.
//
// A child's exit code is returned to the caller: reading its output to the
// end is not success. A child that does not end within its time limit is
// stopped (SIGTERM to its process group, SIGKILL after a grace period).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result_codes.h"
#include "engine/foundation/config/settings.h"

namespace platform {
class ChildProcess;
}

namespace vorn {

// Results of the functions below other than a child's own exit code (0-255),
// besides platform::Result::Failed (-1: not found, not executable, no pipe).
constexpr int kChildFailed = -2;      // its output or its end could not be read
constexpr int kChildTimedOut = -3;    // stopped after its time limit
constexpr int kChildSignalled = -4;   // ended by a signal it did not get from us
constexpr int kChildCancelled = -5;   // stopped because the run was asked to stop

constexpr size_t kDefaultOutputLimit = 1 << 20;
// No child runs unbounded unless its caller says so explicitly.
constexpr int kDefaultChildTimeLimit = 24 * 60 * 60;

struct ChildOptions {
  std::string workingFolder;  // empty: the engine's own
  // Start it in a session of its own with no output captured, and do not
  // wait for it: the result is 0 once it is running.
  bool detach = false;
  // Follow the imaging tools' "(45%)." progress (see readCommandOutput).
  bool progress = false;
  // Bytes of output kept; the rest is read and dropped.
  size_t outputLimit = kDefaultOutputLimit;
  // Seconds the child may run; 0 means no limit.
  int timeLimitSeconds = kDefaultChildTimeLimit;
  // Time between SIGTERM and SIGKILL when the limit is reached.
  int killGraceMilliseconds = 5000;
  // When set, the child is stopped as soon as the flag is non-zero (looked at
  // every 100 ms; the run's cancel flag), with the result kChildCancelled.
  const std::atomic<int32_t>* stopFlag = nullptr;
  // "NAME=value" entries added to the child's environment (spawn.h); the
  // caller wipes any secret among them after the call.
  std::vector<std::string> environment;
};

// Runs argv (argv[0] a path, or a name found on PATH) with its standard
// output and error captured into output. The child's exit code (0-255) when
// it ran to its end; platform::Result::Failed, kChildFailed, kChildTimedOut or
// kChildSignalled otherwise; 0 for a detached child that started.
[[nodiscard]] int runCommandCaptured(Settings& settings, const std::vector<std::string>& argv, std::string& output,
                       const ChildOptions& options = {});

// The progress of an imaging tool goes to the run's sinks
// (settings.run.sinks.imaging, run_sinks.h).

// The percent of the last "(<digits>%)." in the text: the last "%)." and the
// nearest "(" before it, with the digits between (blanks after "(" allowed).
// -1 when there is none, when no digit follows "(", or when it exceeds 100.
int findProgressPercent(std::string_view text);

// Reads the child's output into output (at most limit bytes kept) until the
// child closes it, ends, or the deadline passes. With progress, after each
// chunk the percent found in the output so far is reported when it changed:
// at 0 the session's stage becomes "imaging disk(s)" (return code 0), then
// the percent is recorded and the status database saved.
// 0 when the output ended, kChildTimedOut, or kChildFailed; kChildCancelled
// as soon as stopFlag (when given) is non-zero.
[[nodiscard]] int readCommandOutput(Settings& settings, platform::ChildProcess& child, std::string& output,
                                    size_t limit, bool progress, std::chrono::steady_clock::time_point deadline,
                                    const std::atomic<int32_t>* stopFlag = nullptr);

// Runs a system tool by name from PATH (argv[0] a bare name), from "/", with
// its output discarded. Its exit code, or one of the results above.
[[nodiscard]] int runSystem32Command(Settings& settings, const std::vector<std::string>& argv,
                       int timeLimitSeconds = 15 * 60);

// Runs "<program folder>/<base>_scheduler -s" (which starts the installed
// service) from the program folder and waits for it. 1 when that program is
// missing (nothing is started), else its exit code or a result above.
[[nodiscard]] int startScheduler(Settings& settings);

// Runs a configured command line with /bin/sh -c: only for the INI before
// and after commands, whose command line the user wrote for a shell.
[[nodiscard]] int runShellCommand(Settings& settings, const std::string& commandLine, std::string& output,
                    const ChildOptions& options = {});

// The runtimes that an upgrade needs on Windows (.NET 4, the Visual Studio
// 2010 runtime) have no counterpart here: nothing is missing, so the result
// is 0, printed as "%d\n" like the check always did.
[[nodiscard]] int checkUpgradePrerequisites(Settings& settings);

}  // namespace vorn
