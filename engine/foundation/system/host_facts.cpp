/*
 * Collects facts about the host and the engine's processes through the platform layer and reshapes
 * them into the units, texts and result codes the engine records. At the start of a run the user,
 * system, processor, memory and boot time are copied into the configuration record. Process
 * queries match programs by folder and name, and the statistics query also keeps one process-wide
 * CPU sample, guarded by a lock, so each call measures against the one before. Queries without a
 * Linux meaning give fixed answers.
 */
#include "engine/foundation/system/host_facts.h"

#include "engine/foundation/time/dates.h"

#include <cstdio>
#include <mutex>

#include "platform/errors.h"
#include "platform/host/host.h"
#include "platform/fs/mounts.h"
#include "platform/host/identity.h"
#include "platform/process/processes.h"
#include "platform/standins/registry.h"

namespace vorn {

namespace {

constexpr int kPrivilegeNotHeld = -6;
constexpr int kErrorNotConnected = 2250;

// The previous sample of getEngineProcessStats.
struct CpuSample {
  // Both are running totals of ticks. A zeroed sample therefore makes the next difference cover
  // everything counted so far.
  uint64_t system = 0;
  uint64_t engine = 0;
};
// The process's CPU share is measured between two samples of the process:
// the previous one is kept for the process, whichever run asks next.
std::mutex g_sampleLock;
CpuSample g_previous;

}  // namespace

int getOSName(uint32_t& major, int& minor, int& workstation, std::string& name, int& bits) {
  platform::OsInfo info;
  uint32_t rc = platform::readOsInfo(info);
  // The outputs are filled whatever rc says; after a failure they carry what info holds at that
  // point.
  major = static_cast<uint32_t>(info.major);
  minor = info.minor;
  workstation = 0;
  name = info.name;
  bits = info.bits;
  return static_cast<int>(rc);
}

int getCPUName(std::string& name) {
  name = platform::cpuModelName();
  return 0;
}

void getMemoryStatusMB(uint64_t& availPhys, uint64_t& totalPhys, uint64_t& availVirtual, uint64_t& totalVirtual) {
  platform::MemoryInfo m;
  if (!platform::readMemoryInfo(m)) {
    availPhys = totalPhys = availVirtual = totalVirtual = 0;
    return;
  }
  availPhys = m.availableKB / 1024;
  totalPhys = m.totalKB / 1024;
  // Each part is rounded down to whole MB before the sum, so the result can be 1 MB low: 1536 KB
  // and 1536 KB give 1 + 1 = 2, not 3.
  availVirtual = availPhys + m.swapFreeKB / 1024;
  totalVirtual = totalPhys + m.swapTotalKB / 1024;
}

std::string memoryStatusText() {
  uint64_t ap, tp, av, tv;
  getMemoryStatusMB(ap, tp, av, tv);
  // Four 64-bit numbers of at most 20 digits and 47 characters of fixed text need 128 bytes with
  // the NUL.
  char buf[160];
  std::snprintf(buf, sizeof buf, "RAM: %lluMB of %lluMB available; VM: %lluMB of %lluMB available",
                static_cast<unsigned long long>(ap), static_cast<unsigned long long>(tp),
                static_cast<unsigned long long>(av), static_cast<unsigned long long>(tv));
  return buf;
}

void gatherHostFacts(SettingsConfig& config) {
  config.user = platform::userName();
  config.memory = memoryStatusText();
  std::string cpu;
  getCPUName(cpu);
  // For a name that is empty or all blanks the search returns npos; min turns that into the
  // length, so substr gives an empty text instead of throwing.
  config.CPU = cpu.substr(std::min(cpu.size(), cpu.find_first_not_of(" \t")));
  uint32_t major = 0;
  int workstation = 0;
  // Without an answer the names stay empty and the numbers 0.
  (void)getOSName(major, config.minor, workstation, config.OS, config.arch);
  config.major = static_cast<int32_t>(major);
  config.rebooted = formatBootTime();
}

int setThreadPrivilege(const std::string& privilege, int enable) {
  (void)privilege;
  (void)enable;
  return platform::isRoot() ? 0 : kPrivilegeNotHeld;
}

uint32_t isEXERunning(const std::string& programFile, const std::string& folder) {
  std::vector<int> pids = platform::processesRunning(folder, programFile);
  // With several matches the first one listed is reported.
  return pids.empty() ? 0 : static_cast<uint32_t>(pids.front());
}

int countEngineInstances(const SettingsConfig& config) {
  return static_cast<int>(platform::processesRunning(config.path, config.baseName).size());
}

uint32_t isSchedulerRunning(const SettingsConfig& config) {
  return isEXERunning(config.baseName + "_scheduler", config.path);
}

int getEngineProcessStats(const SettingsConfig& config, uint64_t& memoryKB, uint64_t& cpuPercent, uint64_t& read,
                          uint64_t& written) {
  // Held to the end, because reading the previous sample and replacing it must be one step for
  // callers on different threads.
  std::lock_guard<std::mutex> lock(g_sampleLock);
  platform::ProcessStats stats;
  int found = 0;
  for (int pid : platform::processesRunning(config.path, config.baseName)) {
    // A listed process may end before its figures are read; the next one is then tried.
    if (platform::readProcessStats(pid, stats)) {
      found = pid;
      break;
    }
  }
  if (found == 0) {
    // Forgetting the sample keeps a later engine from being measured against one that has gone.
    // The four outputs are left as the caller set them.
    g_previous = CpuSample{};
    return 0;
  }
  memoryKB = stats.residentKB;
  uint64_t system = platform::systemCpuTicks();
  // Two calls within the same tick would divide by zero, so cpuPercent then keeps the caller's
  // value.
  if (system > g_previous.system) {
    // A total below the previous one belongs to a different process; the unsigned subtraction
    // would wrap, so the share counts as 0.
    uint64_t engine = stats.cpuTicks >= g_previous.engine ? stats.cpuTicks - g_previous.engine : 0;
    // With a previous sample of 1000 system and 50 engine ticks, and now 1200 and 90, the share is
    // 100 * 40 / 200 = 20 percent.
    cpuPercent = 100 * engine / (system - g_previous.system);
  }
  g_previous = CpuSample{system, stats.cpuTicks};
  uint64_t unit = config.powersoftwo ? 1024 : 1000;
  read = stats.readBytes / unit;
  written = stats.writtenBytes / unit;
  return found;
}

int listDrives(std::vector<DriveEntry>& drives, size_t maxCount) {
  drives.clear();
  std::vector<std::string> volumes;
  if (const uint32_t rc = platform::listLocalVolumes(volumes); rc != 0) return static_cast<int>(rc);
  // Checked before anything is added, so a list that does not fit is refused whole rather than cut
  // short.
  if (volumes.size() > maxCount) return platform::kErrorInsufficientBuffer;
  for (auto& v : volumes) drives.push_back({std::move(v), {}});
  return 0;
}

int getUniversalPath(const std::string& localPath, std::string& destination, uint32_t& remote) {
  (void)localPath;
  destination.clear();
  remote = 1;
  return kErrorNotConnected;
}

void getDotNetVersions(Settings& settings, std::string& v3, std::string& v4, bool& has40) {
  (void)settings;
  v3 = "NA";
  v4 = "NA";
  has40 = false;
}

bool getVCRedistNames(Settings& settings, std::string& x64Name, std::string& x86Name) {
  (void)settings;
  x64Name.clear();
  x86Name.clear();
  return false;
}

int readRegistryDWORD(uint32_t& value, const std::string& subKey, const std::string& valueName) {
  platform::RegValue v;
  // A value of another type counts as missing, and the caller's value is then left unchanged.
  if (platform::regGetValue(subKey, valueName, v) != 0 || v.type != platform::RegType::Dword) return 1;
  value = v.dword;
  return 0;
}

int queryRegistryString(std::string& value, const std::string& subKey, const std::string& valueName) {
  platform::RegValue v;
  if (platform::regGetValue(subKey, valueName, v) != 0 || v.type != platform::RegType::Sz) return 1;
  value = v.text;
  return 0;
}

}  // namespace vorn
