#include <thread>

#include "platform/process_handle.h"
#include "platform/spawn.h"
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

// Reads until the pipe closes, then reaps the child.
int readToEnd(platform::ChildProcess& child, std::string& output) {
  std::string chunk;
  for (;;) {
    const platform::ReadStatus status = readChildOutput(child, chunk, platform::kNoDeadline);
    if (status == platform::ReadStatus::Data) {
      output += chunk;
      continue;
    }
    platform::ExitStatus exit;
    (void)platform::waitChild(child, platform::kNoDeadline, exit);  // reaped; the output decides
    return status == platform::ReadStatus::End ? 0 : kExecNotRead;
  }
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
    return kExecNotStarted;
  }
  if (!waitForEnd) return 0;
  const int result = readToEnd(child, output);
  if (result != 0) printServiceLog(kSvcInfo, "ReadCommandChildProcessOutput(1) failed\n");
  return result;
}

int execCapture(const std::vector<std::string>& argv, const std::string& folder, std::string& output) {
  output.clear();
  platform::ChildProcess child;
  if (startCaptured(argv, folder, child) != 0) return kExecNotStarted;
  return readToEnd(child, output);
}

}  // namespace vorn::service
