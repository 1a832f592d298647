#include <string_view>
#include <thread>

#include "platform/result_codes.h"
#include "platform/exit_status.h"
#include "platform/process/process_handle.h"
#include "platform/process/spawn.h"
#include "scheduler/engine_control/engine_process.h"
#include "scheduler/service/service_log.h"

namespace vorn::service {

namespace {

constexpr int kNiceBelowNormal = 10;
constexpr int kNiceIdle = 19;

// Starts argv with its output captured; the child is running (and reading
// waits for every holder of its pipe) or the start failed. An engine starts
// with the stop signals held until its handlers take them.
uint32_t startCaptured(const std::vector<std::string>& argv, const std::string& folder, platform::ChildProcess& child,
                       bool engine = false) {
  platform::SpawnRequest request;
  request.argv = argv;
  request.workingFolder = folder;
  request.readUntilPipeCloses = true;
  request.stopSignalsHeld = engine;
  return platform::spawnChild(request, child);
}

// Starts the child from a thread of its own that runs at the nice value, so
// that the child starts at it (a nice value is a thread's, and inherited by
// what the thread starts) while the caller's thread keeps its own.
uint32_t spawnAtPriority(const platform::SpawnRequest& request, int nice, platform::ChildProcess& child) {
  if (nice == 0) return platform::spawnChild(request, child);
  uint32_t rc = 0;
  std::thread starter([&] {
    if (!platform::setThreadNice(nice))
      printServiceLog(kSvcInfo, "ExecCommand: the priority could not be lowered to %d\n", nice);
    rc = platform::spawnChild(request, child);
  });
  starter.join();
  return rc;
}

// Reads until the pipe closes, then reaps the child; its exit status into
// exit.
int readToEnd(platform::ChildProcess& child, std::string& output, platform::ExitStatus& exit) {
  std::string chunk;
  for (;;) {
    const platform::ReadStatus status = readChildOutput(child, chunk, platform::kNoDeadline);
    if (status == platform::ReadStatus::Data) {
      output += chunk;
      continue;
    }
    // A child that could not be reaped leaves its exit unknown (not exited):
    // the output decides then.
    if (!platform::waitChild(child, platform::kNoDeadline, exit)) exit = platform::ExitStatus{};
    return status == platform::ReadStatus::End ? 0 : kExecNotRead;
  }
}

int readToEnd(platform::ChildProcess& child, std::string& output) {
  platform::ExitStatus exit;
  return readToEnd(child, output, exit);
}

// The number of the last "return code is N" line of an engine's output.
bool lastReturnCodeLine(const std::string& output, int& code) {
  static constexpr std::string_view kMark = "return code is ";
  const size_t at = output.rfind(kMark);
  if (at == std::string::npos || (at != 0 && output[at - 1] != '\n')) return false;
  size_t i = at + kMark.size();
  const bool negative = i < output.size() && output[i] == '-';
  if (negative) ++i;
  long long n = 0;
  size_t digits = 0;
  for (; i < output.size() && output[i] >= '0' && output[i] <= '9' && digits < 10; ++i, ++digits)
    n = n * 10 + (output[i] - '0');
  if (digits == 0) return false;
  code = static_cast<int>(negative ? -n : n);
  return true;
}

}  // namespace

int niceForPriority(int32_t priority) {
  if (priority == 1) return kNiceBelowNormal;
  if (priority == 2) return kNiceIdle;
  return 0;
}

int ExecCommand(const std::vector<std::string>& argv, const std::string& folder, std::string& output, bool waitForEnd,
                int32_t priority) {
  output.clear();
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) line += (i ? " " : "") + argv[i];
  printServiceLog(kSvcInfo, "Exec cmd[%s] dir[%s]\n", line.c_str(), folder.c_str());
  platform::SpawnRequest request;
  request.argv = argv;
  request.workingFolder = folder;
  request.readUntilPipeCloses = waitForEnd;
  request.detach = !waitForEnd;
  platform::ChildProcess child;
  const uint32_t rc = spawnAtPriority(request, niceForPriority(priority), child);
  if (rc != 0) {
    printServiceLog(kSvcInfo, "ExecCommandChildProcess(e) error <%u> user[*service*] cmd[%s] dir[%s]\n", rc,
                    line.c_str(), folder.c_str());
    return platform::kResultNotStarted;
  }
  if (!waitForEnd) return 0;
  const int result = readToEnd(child, output);
  if (result != 0) printServiceLog(kSvcInfo, "ReadCommandChildProcessOutput(1) failed\n");
  return result;
}

int execCapture(const std::vector<std::string>& argv, const std::string& folder, std::string& output) {
  output.clear();
  platform::ChildProcess child;
  if (startCaptured(argv, folder, child) != 0) return platform::kResultNotStarted;
  return readToEnd(child, output);
}

int execEngine(const std::vector<std::string>& argv, const std::string& folder, std::string& output,
               EngineEnd& end) {
  output.clear();
  end = EngineEnd{};
  platform::ChildProcess child;
  if (startCaptured(argv, folder, child, true) != 0) return platform::kResultNotStarted;
  platform::ExitStatus exit;
  const int rc = readToEnd(child, output, exit);
  end.signal = exit.exited ? 0 : exit.signal;
  if (exit.exited) {
    end.status = exit.exitCode;
    end.codeKnown = platform::resultOfExitStatus(exit.exitCode, end.code);
  }
  // The job's own "return code is N" line has the whole code.
  if (!end.codeKnown) end.codeKnown = lastReturnCodeLine(output, end.code);
  return rc;
}

}  // namespace vorn::service
