// Running processes, as /proc shows them: which program each one runs and
// what it costs.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Identifiers of all processes, in ascending order. Empty (with the last
// error set) when /proc cannot be listed.
[[nodiscard]] std::vector<int> listProcessIds();

// The program a process runs: the target of /proc/<pid>/exe, which the
// kernel keeps as a resolved path. Empty when it cannot be read (the process
// ended, or belongs to another user and we are not root). A program file that
// was replaced or deleted while it ran is shown by the kernel with
// " (deleted)" appended; that suffix is kept here.
[[nodiscard]] std::string processExecutable(int pid);

// The resolved form of a path (realpath); empty when it does not exist.
[[nodiscard]] std::string resolvedPath(const std::string& path);

// Identifiers of the processes whose program is folder/name, comparing
// resolved paths exactly (Linux paths are case-sensitive). A process whose
// program file was replaced since it started (an upgrade renames a new file
// over the old) still runs from that folder and is found too.
[[nodiscard]] std::vector<int> processesRunning(const std::string& folder, const std::string& name);

struct ProcessStats {
  uint64_t residentKB = 0;  // VmRSS of /proc/<pid>/status
  uint64_t cpuTicks = 0;    // user + system time, in clock ticks
  uint64_t readBytes = 0;   // rchar of /proc/<pid>/io: everything it read
  uint64_t writtenBytes = 0;  // wchar: everything it wrote
};

// Reads a process's figures; false when the process is gone or hidden.
[[nodiscard]] bool readProcessStats(int pid, ProcessStats& stats);

// Clock ticks the whole system has spent, over all processors and states
// (the first "cpu" line of /proc/stat), in the same unit as cpuTicks.
[[nodiscard]] uint64_t systemCpuTicks();

// When the process started, in clock ticks since the system booted (field
// 22 of /proc/<pid>/stat): with the pid it names one process for good, since
// a pid used again belongs to a process that started later. 0 when the
// process is gone or cannot be seen.
[[nodiscard]] uint64_t processStartTicks(int pid);

// How long ago the process started, in whole seconds (the system's uptime
// less the process's start); -1 when the process is gone or cannot be seen.
[[nodiscard]] int64_t processAgeSeconds(int pid);

// Parsers over the files' text, for the functions above and their tests.
[[nodiscard]] bool parseProcStat(const std::string& text, uint64_t& cpuTicks);
[[nodiscard]] bool parseProcStartTicks(const std::string& text, uint64_t& startTicks);
[[nodiscard]] uint64_t parseStatusKB(const std::string& text, const std::string& key);
[[nodiscard]] uint64_t parseSystemCpuTicks(const std::string& procStat);

}  // namespace platform
