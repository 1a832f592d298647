#include <mutex>

#include "platform/fs/files.h"
#include "platform/process/processes.h"
#include "scheduler/engine_control/engine_process.h"

namespace vorn::service {

namespace {

// Process-wide: the detached launch thread looks for the engine too, and may outlive the service's state.
// The previous CPU sample, shared by every caller: the scheduling loop, the
// console and the remote-management agent measure against the last of them.
struct CpuSample {
  std::mutex lock;
  uint64_t systemTicks = 0;
  uint64_t engineTicks = 0;
};
CpuSample g_cpu;

uint64_t cpuShare(uint64_t systemTicks, uint64_t engineTicks) {
  std::lock_guard<std::mutex> guard(g_cpu.lock);
  const uint64_t systemDelta = systemTicks - g_cpu.systemTicks;
  const uint64_t engineDelta = engineTicks - g_cpu.engineTicks;
  g_cpu.systemTicks = systemTicks;
  g_cpu.engineTicks = engineTicks;
  if (systemDelta == 0) return 0;
  return static_cast<uint64_t>(static_cast<double>(engineDelta) * 100.0 / static_cast<double>(systemDelta));
}

void clearCpuSample() {
  std::lock_guard<std::mutex> guard(g_cpu.lock);
  g_cpu.systemTicks = 0;
  g_cpu.engineTicks = 0;
}

}  // namespace

std::string enginePath(const SettingsConfig& config) { return platform::joinPath(config.path, config.baseName); }

int isRunningInternal(const std::string& exeName, const std::string& folder, EngineFigures& figures) {
  figures = EngineFigures{};
  const std::vector<int> found = platform::processesRunning(folder, exeName);
  for (int pid : found) {
    platform::ProcessStats stats;
    // A process that ended since the listing is passed over.
    if (!platform::readProcessStats(pid, stats)) continue;
    figures.workingSet = stats.residentKB * 1024;
    figures.cpuPercent = cpuShare(platform::systemCpuTicks(), stats.cpuTicks);
    figures.readKB = stats.readBytes >> 10;
    figures.writeKB = stats.writtenBytes >> 10;
    return pid;
  }
  clearCpuSample();
  return 0;
}

int isRunningInternal(const std::string& exeName, const std::string& folder) {
  EngineFigures ignored;
  return isRunningInternal(exeName, folder, ignored);
}

}  // namespace vorn::service
