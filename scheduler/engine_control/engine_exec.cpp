#include <signal.h>

#include <condition_variable>
#include <map>
#include <mutex>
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
// waits for every holder of its pipe) or the start failed.
uint32_t startCaptured(const std::vector<std::string>& argv, const std::string& folder, platform::ChildProcess& child) {
  platform::SpawnRequest request;
  request.argv = argv;
  request.workingFolder = folder;
  request.readUntilPipeCloses = true;
  return platform::spawnChild(request, child);
}

// Starts the child from a thread of its own that runs at the priority's
// nice value and I/O class, so that the child starts at them (both are a
// thread's, and inherited by what the thread starts) whatever the caller's
// own thread runs at, while that thread keeps its own.
uint32_t spawnAtPriority(const platform::SpawnRequest& request, int32_t priority, platform::ChildProcess& child) {
  const int nice = niceForPriority(priority);
  const platform::IoPriority io = priority == 2   ? platform::IoPriority::Idle
                                  : priority == 1 ? platform::IoPriority::Low
                                                  : platform::IoPriority::Normal;
  uint32_t rc = 0;
  std::thread starter([&] {
    if (!platform::setThreadNice(nice))
      printServiceLog(kSvcInfo, "ExecCommand: the priority could not be set to %d\n", nice);
    if (!platform::setThreadIoPriority(io))
      printServiceLog(kSvcInfo, "ExecCommand: the I/O priority could not be set\n");
    rc = platform::spawnChild(request, child);
  });
  starter.join();
  return rc;
}

// Process-wide: the detached spawn threads run engines too, and may outlive the service's state.
// The engine processes the service started and still reads, whichever
// request started them. A child is taken off the list before it is reaped,
// and signalled only under the list's lock, so its pid (its process group)
// still names it when a signal goes out.
struct StartedEngines {
  std::mutex lock;
  std::condition_variable changed;
  std::map<int, bool> killed;  // pid -> killed by the stop
  bool stopping = false;
};
StartedEngines g_started;

void signalGroup(int pid, int sig) {
  ::kill(-pid, sig);
  ::kill(pid, sig);
}

// Holds one child on the list while it is read.
class StartedEngine {
 public:
  explicit StartedEngine(int pid) : pid_(pid) {
    std::lock_guard<std::mutex> guard(g_started.lock);
    g_started.killed[pid_] = false;
    // Started after the service began to stop: it goes at once.
    if (g_started.stopping) signalGroup(pid_, SIGTERM);
  }
  ~StartedEngine() { (void)release(); }
  StartedEngine(const StartedEngine&) = delete;
  StartedEngine& operator=(const StartedEngine&) = delete;
  // Off the list; true when the service's stop killed it.
  bool release() {
    std::lock_guard<std::mutex> guard(g_started.lock);
    const auto at = g_started.killed.find(pid_);
    if (at == g_started.killed.end()) return false;
    const bool killed = at->second;
    g_started.killed.erase(at);
    g_started.changed.notify_all();
    return killed;
  }

 private:
  int pid_;
};

// Reads until the pipe closes or the limit passes, then reaps the child; its
// exit status into exit. A child still running at the limit is stopped
// (SIGTERM, kEngineStopGrace, SIGKILL). killed: the service's stop or the
// limit killed it.
int readToEnd(platform::ChildProcess& child, std::string& output, platform::ExitStatus& exit, platform::Deadline limit,
              bool& killed) {
  StartedEngine started(child.pid());
  std::string chunk;
  for (;;) {
    const platform::ReadStatus status = readChildOutput(child, chunk, limit);
    if (status == platform::ReadStatus::Data) {
      output += chunk;
      continue;
    }
    killed = started.release();
    if (status == platform::ReadStatus::TimedOut) {
      exit = platform::stopChild(child, kEngineStopGrace);
      killed = !exit.exited;
      return kExecOverTime;
    }
    // A child that could not be reaped leaves its exit unknown (not exited):
    // the output decides then.
    if (!platform::waitChild(child, platform::kNoDeadline, exit)) exit = platform::ExitStatus{};
    return status == platform::ReadStatus::End ? 0 : kExecNotRead;
  }
}

int readToEnd(platform::ChildProcess& child, std::string& output) {
  platform::ExitStatus exit;
  bool killed = false;
  return readToEnd(child, output, exit, platform::kNoDeadline, killed);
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

int stopStartedEngines(std::chrono::milliseconds grace) {
  std::unique_lock<std::mutex> guard(g_started.lock);
  g_started.stopping = true;
  g_started.changed.notify_all();
  for (const auto& [pid, killed] : g_started.killed) {
    printServiceLog(kSvcInfo, "Stopping engine [%d] that the service started\n", pid);
    signalGroup(pid, SIGTERM);
  }
  int count = 0;
  if (!g_started.changed.wait_for(guard, grace, [] { return g_started.killed.empty(); })) {
    for (auto& [pid, killed] : g_started.killed) {
      printServiceLog(kSvcInfo, "Engine [%d] did not end, killed with %d\n", pid,
                      platform::code(platform::Result::Killed));
      signalGroup(pid, SIGKILL);
      killed = true;
      ++count;
    }
  }
  // Killed, they end at once; their readers take them off the list.
  (void)g_started.changed.wait_for(guard, std::chrono::seconds(5), [] { return g_started.killed.empty(); });
  return count;
}

bool engineStopPause(int ms) {
  std::unique_lock<std::mutex> guard(g_started.lock);
  return g_started.changed.wait_for(guard, std::chrono::milliseconds(ms), [] { return g_started.stopping; });
}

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
  const uint32_t rc = spawnAtPriority(request, priority, child);
  if (rc != 0) {
    printServiceLog(kSvcInfo, "ExecCommandChildProcess(e) error <%u> user[*service*] cmd[%s] dir[%s]\n", rc,
                    line.c_str(), folder.c_str());
    return platform::code(platform::Result::Failed);
  }
  if (!waitForEnd) return 0;
  const int result = readToEnd(child, output);
  if (result != 0) printServiceLog(kSvcInfo, "ReadCommandChildProcessOutput(1) failed\n");
  return result;
}

int execCapture(const std::vector<std::string>& argv, const std::string& folder, std::string& output) {
  output.clear();
  platform::ChildProcess child;
  if (startCaptured(argv, folder, child) != 0) return platform::code(platform::Result::Failed);
  return readToEnd(child, output);
}

int execEngine(const std::vector<std::string>& argv, const std::string& folder, std::string& output,
               EngineEnd& end, std::chrono::milliseconds limit, int32_t priority) {
  output.clear();
  end = EngineEnd{};
  platform::SpawnRequest request;
  request.argv = argv;
  request.workingFolder = folder;
  request.readUntilPipeCloses = true;
  request.stopSignalsHeld = true;
  platform::ChildProcess child;
  if (spawnAtPriority(request, priority, child) != 0) return platform::code(platform::Result::Failed);
  platform::ExitStatus exit;
  bool killed = false;
  const platform::Deadline deadline =
      limit.count() > 0 ? std::chrono::steady_clock::now() + limit : platform::kNoDeadline;
  const int rc = readToEnd(child, output, exit, deadline, killed);
  end.signal = exit.exited ? 0 : exit.signal;
  if (killed) {
    // Killed by the service: its result is the one of a killed engine.
    end.code = platform::code(platform::Result::Killed);
    end.codeKnown = true;
    return rc;
  }
  if (exit.exited) {
    end.status = exit.exitCode;
    end.codeKnown = platform::resultOfExitStatus(exit.exitCode, end.code);
  }
  // The job's own "return code is N" line has the whole code.
  if (!end.codeKnown) end.codeKnown = lastReturnCodeLine(output, end.code);
  return rc;
}

}  // namespace vorn::service
