/*
 * Stops engines by pid, but only after a process handle has been opened against the settings'
 * resolved program path. One entry point looks for a running engine itself and signals that
 * process alone; the other takes a pid from its caller and signals the whole process group. Both
 * share the same sequence of asking, waiting out the grace and killing.
 */
#include <string>

#include "platform/fs/files.h"
#include "platform/process/process_handle.h"
#include "platform/process/processes.h"
#include "platform/result_codes.h"
#include "scheduler/engine_control/engine_process.h"
#include "scheduler/service/service_log.h"

namespace vorn::service {

namespace {

// The engine's program as /proc/<pid>/exe shows it.
std::string resolvedEngine(const SettingsConfig& config) {
  // Links are resolved because /proc shows the real path; with an unresolved folder a linked
  // installation would never match. An empty result makes both callers report that no engine was
  // found.
  const std::string folder = platform::resolvedPath(config.path);
  return folder.empty() ? std::string() : platform::joinPath(folder, config.baseName);
}

// Asks the held engine to end, gives it grace, then kills it. With
// wholeGroup the signals go to its process group, so what it started ends
// with it. 0 when it ended by itself, platform::Result::Killed when it was killed.
int stopHeldEngine(const platform::ProcessHandle& engine, bool wholeGroup, std::chrono::milliseconds grace,
                   platform::ProcessSignal ask = platform::ProcessSignal::Terminate) {
  auto send = [&](platform::ProcessSignal signal) {
    return wholeGroup ? platform::signalProcessGroup(engine, signal) : platform::signalProcess(engine, signal);
  };
  // The signal's own result is not used: whether the process ends within the grace decides what
  // follows.
  send(ask);
  if (platform::waitProcessEnded(engine, std::chrono::steady_clock::now() + grace)) return 0;
  send(platform::ProcessSignal::Kill);
  (void)platform::waitProcessEnded(engine, std::chrono::steady_clock::now() + std::chrono::seconds(5));  // killed either way
  // Returned even when the five seconds run out, so the code says that the kill was sent, not that
  // the end was seen.
  return platform::code(platform::Result::Killed);
}

}  // namespace

int terminateIfRunning(const SettingsConfig& config, std::chrono::milliseconds grace, platform::ProcessSignal ask) {
  const std::string program = resolvedEngine(config);
  if (program.empty()) return 0;
  for (int pid : platform::processesRunning(config.path, config.baseName)) {
    platform::ProcessHandle engine;
    // A listed process may have ended since, or its pid may now belong to another program; it is
    // passed over and the next one tried.
    if (platform::openProcessHandle(pid, program, engine) != 0) continue;
    printServiceLog(kSvcInfo, "terminateIfRunning: SIGTERM aProcess[%d]\n", pid);
    if (stopHeldEngine(engine, false, grace, ask) == platform::code(platform::Result::Killed))
      printServiceLog(kSvcInfo, "terminateIfRunning: aProcess[%d] did not end, killed with %d\n", pid,
                      platform::code(platform::Result::Killed));
    // Only the first engine that could be held is stopped, and its pid is returned whether it
    // ended by itself or was killed.
    return pid;
  }
  return 0;
}

int engine_terminate(const SettingsConfig& config, int processId, std::chrono::milliseconds grace) {
  const std::string program = resolvedEngine(config);
  platform::ProcessHandle engine;
  if (program.empty() || platform::openProcessHandle(processId, program, engine) != 0) return kEngineNotFound;
  printServiceLog(kSvcInfo, "engine_terminate: [%d]\n", processId);
  const int result = stopHeldEngine(engine, true, grace);
  if (result == platform::code(platform::Result::Killed))
    printServiceLog(kSvcInfo, "engine_terminate: [%d] did not end, killed with %d\n", processId,
                    platform::code(platform::Result::Killed));
  // The hang watch records the session as killed only when this is the Killed code, so 0 must keep
  // meaning that the engine ended by itself.
  return result;
}

}  // namespace vorn::service
