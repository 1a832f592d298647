// Host facts and system queries: the operating system, processor, memory and
// boot time that a run records, the engines and the scheduling service
// running from the program folder, the volumes, and the registry values.
// Queries that only mean something on Windows (the .NET and installer
// registry values, the UNC form of mapped drives) answer with the result
// that says "not there".
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/foundation/config/settings.h"

namespace vorn {

// The OS name (see platform::osNameFrom for the naming rule), the kernel's
// major and minor release, the workstation flag and the processor width (64
// or 32). Linux editions carry no workstation/server distinction: the flag
// is 0. Returns 0, or the Windows error of the version query.
[[nodiscard]] int getOSName(uint32_t& major, int& minor, int& workstation, std::string& name, int& bits);

// The processor's name as the system reports it, trimmed; empty when none.
// Returns 0.
int getCPUName(std::string& name);

// Available and total physical memory, and available and total physical
// memory plus swap, in MB (2^20 bytes). All four 0 when memory cannot be read.
void getMemoryStatusMB(uint64_t& availPhys, uint64_t& totalPhys, uint64_t& availVirtual, uint64_t& totalVirtual);
// "RAM: %lluMB of %lluMB available; VM: %lluMB of %lluMB available".
std::string memoryStatusText();


// Fills the host facts of the record at the start of a run: user, OS, arch,
// major, minor, memory, CPU (leading blanks and tabs skipped) and rebooted.
void gatherHostFacts(SettingsConfig& config);

// Privileges are an account's rights on Linux: 0 when running as root (who
// holds them all), else -6 (the privilege is not held).
[[nodiscard]] int setThreadPrivilege(const std::string& privilege, int enable);

// The process id of a running process whose program is folder/programFile
// (resolved paths, compared exactly), else 0.
uint32_t isEXERunning(const std::string& programFile, const std::string& folder);

// How many engines run from the program folder (settings.config.path), this one
// included: processes whose program is <path>/<baseName>.
int countEngineInstances(const SettingsConfig& config);

// Is the scheduling service (<path>/<baseName>_scheduler) running? Its
// process id, else 0.
uint32_t isSchedulerRunning(const SettingsConfig& config);

// The first engine of the program folder: its process id (0 when none runs),
// its resident memory in KB, its share of all processors' time in percent
// since the previous call (since the system started on the first call, and
// after a call that found no engine), and the bytes it read and wrote,
// divided by 1024 with INI powersoftwo, else by 1000. One thread at a time.
[[nodiscard]] int getEngineProcessStats(const SettingsConfig& config, uint64_t& memoryKB, uint64_t& cpuPercent,
                                        uint64_t& read, uint64_t& written);

// The drive list: one entry per local volume (a mount point; see
// platform::isLocalVolume for which mounts count). Linux has no mapped
// network drives, so uncPath stays empty.
struct DriveEntry {
  std::string root;
  std::string uncPath;
};
constexpr size_t kMaxDrives = 32;
// 0; platform::kErrorInsufficientBuffer when the volumes do not fit in
// maxCount, or the error of reading the mount table: the list is then empty.
[[nodiscard]] int listDrives(std::vector<DriveEntry>& drives, size_t maxCount = kMaxDrives);

// The UNC form of a path on a mapped network drive. Linux has none: the
// destination stays empty, remote is 1, and the result is 2250 (the
// network connection does not exist), what Windows answers for a local path.
[[nodiscard]] int getUniversalPath(const std::string& localPath, std::string& destination, uint32_t& remote);

// The .NET Framework does not exist here: both texts "NA", has40 false.
void getDotNetVersions(Settings& settings, std::string& v3, std::string& v4, bool& has40);
// The Visual Studio 2010 runtime does not exist here: both names empty, false.
bool getVCRedistNames(Settings& settings, std::string& x64Name, std::string& x86Name);

// Registry values of the program folder's store (platform/standins/registry.h).
// 0 when a DWORD value was read, else 1.
[[nodiscard]] int readRegistryDWORD(uint32_t& value, const std::string& subKey, const std::string& valueName);
// 0 when a text value was read, else 1 (also for a DWORD value).
[[nodiscard]] int queryRegistryString(std::string& value, const std::string& subKey, const std::string& valueName);

}  // namespace vorn
