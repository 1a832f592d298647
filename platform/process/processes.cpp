/*
 * Reads from /proc which processes exist, which program each runs, when it started and what it has
 * used. The reading functions fetch a file's text and pass it to parsers that work on a string
 * alone. A process can end between two reads, so each lookup reports its own failure, as an empty
 * string, 0, -1 or false, and a listed pid is no promise that the next read works. Ticks stay in
 * kernel clock ticks; processAgeSeconds converts them.
 */
#include "platform/process/processes.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "platform/errors.h"
#include "platform/fs/files.h"

namespace platform {

namespace {

constexpr const char* kDeletedSuffix = " (deleted)";

bool allDigits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

std::string procFile(int pid, const char* name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
}

// The value after "key" on a "key<sep> value" line of a /proc file; the
// line must start with the key.
bool findField(const std::string& text, const std::string& key, uint64_t& value) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    if (text.compare(pos, key.size(), key) == 0) {
      const char* p = text.c_str() + pos + key.size();
      while (*p == ':' || *p == ' ' || *p == '\t') ++p;
      // Parsing stops at the first character that is no digit, so "VmRSS:   5120 kB" gives 5120
      // and the unit is dropped.
      value = std::strtoull(p, nullptr, 10);
      return true;
    }
    pos = eol + 1;
  }
  return false;
}

}  // namespace

std::vector<int> listProcessIds() {
  std::vector<int> pids;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) {
    setLastErrorFromErrno(errno);
    return pids;
  }
  while (dirent* e = ::readdir(dir.get())) {
    // Numeric names are the processes; entries such as "self" and "meminfo" are passed over.
    if (allDigits(e->d_name)) pids.push_back(std::atoi(e->d_name));
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::string processExecutable(int pid) {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink(procFile(pid, "exe").c_str(), buf, PATH_MAX);
  if (n <= 0) {
    setLastErrorFromErrno(errno);
    return {};
  }
  // readlink adds no terminating zero, so the length has to come from its result.
  return std::string(buf, static_cast<size_t>(n));
}

std::string resolvedPath(const std::string& path) {
  // realpath allocates its result with malloc, so it is released with free.
  std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), std::free);
  if (!real) {
    setLastErrorFromErrno(errno);
    return {};
  }
  return real.get();
}

std::vector<int> processesRunning(const std::string& folder, const std::string& name) {
  std::vector<int> found;
  // The exe links hold resolved paths, so a folder reached through a symbolic link would match
  // nothing unless resolved as well.
  std::string realFolder = resolvedPath(folder);
  if (realFolder.empty() || name.empty()) return found;
  std::string expected = joinPath(realFolder, name);
  std::string replaced = expected + kDeletedSuffix;
  for (int pid : listProcessIds()) {
    // A process that ended since the listing yields an empty string, which matches neither form.
    std::string exe = processExecutable(pid);
    if (exe == expected || exe == replaced) found.push_back(pid);
  }
  return found;
}

bool parseProcStat(const std::string& text, uint64_t& cpuTicks) {
  // The command name in parentheses may hold blanks and ')': the fields that
  // follow start after the last ')'.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream in(text.substr(close + 1));
  std::string field;
  uint64_t utime = 0, stime = 0;
  // Fields 3 (state) to 15 (stime); utime is field 14.
  for (int i = 3; i <= 15; ++i) {
    // The counter follows the file's own numbering: in "7 (a b) S 1 ..." the first word read is
    // "S", field 3. Text that ends early fails before cpuTicks is written.
    if (!(in >> field)) return false;
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  cpuTicks = utime + stime;
  return true;
}

bool parseProcStartTicks(const std::string& text, uint64_t& startTicks) {
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream in(text.substr(close + 1));
  std::string field;
  // Fields 3 (state) to 22 (starttime).
  for (int i = 3; i <= 22; ++i)
    if (!(in >> field)) return false;
  // strtoull would turn other text into 0 or into its leading digits, which could pass for a start
  // time.
  if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos) return false;
  startTicks = std::strtoull(field.c_str(), nullptr, 10);
  return true;
}

uint64_t processStartTicks(int pid) {
  std::string stat;
  uint64_t start = 0;
  if (pid <= 0 || !readWholeFile(procFile(pid, "stat"), stat).ok() || !parseProcStartTicks(stat, start)) return 0;
  return start;
}

int64_t processAgeSeconds(int pid) {
  const uint64_t start = processStartTicks(pid);
  std::string uptime;
  const long perSecond = ::sysconf(_SC_CLK_TCK);
  if (start == 0 || perSecond <= 0 || !readWholeFile("/proc/uptime", uptime).ok()) return -1;
  // Uptime has a fraction, and parsing stops at the point: "350.72 ..." counts as 350.
  const uint64_t up = std::strtoull(uptime.c_str(), nullptr, 10);
  // With 100 ticks a second, a start of 34250 becomes 342, so at an uptime of 350 the age is 8.
  // The comparison below keeps the unsigned subtraction from wrapping round.
  const uint64_t started = start / static_cast<uint64_t>(perSecond);
  return up >= started ? static_cast<int64_t>(up - started) : 0;
}

uint64_t parseStatusKB(const std::string& text, const std::string& key) {
  // findField leaves the value alone when the key is missing, as VmRSS is for kernel threads, so
  // the result is then 0.
  uint64_t v = 0;
  findField(text, key, v);
  return v;
}

uint64_t parseSystemCpuTicks(const std::string& procStat) {
  // The blank matters: "cpu0" and the like are the lines of single processors.
  if (procStat.compare(0, 4, "cpu ") != 0) return 0;
  // Cut at the line's end. Without a newline the length becomes huge, and substr limits it to the
  // text there is.
  std::istringstream in(procStat.substr(4, procStat.find('\n') - 4));
  // For "cpu  10 2 3 80 5 0 1 0 4 0" the total is 101; the 4 of guest time is not added again.
  uint64_t total = 0, v = 0;
  // user nice system idle iowait irq softirq steal; guest time is already
  // counted in user and nice.
  for (int i = 0; i < 8 && (in >> v); ++i) total += v;
  return total;
}

bool readProcessStats(int pid, ProcessStats& stats) {
  // Reset first, so a figure that cannot be read shows 0 and not that of an earlier call.
  stats = ProcessStats{};
  std::string stat, status, io;
  if (!readWholeFile(procFile(pid, "stat"), stat).ok()) return false;
  if (!parseProcStat(stat, stats.cpuTicks)) return false;
  if (readWholeFile(procFile(pid, "status"), status).ok()) stats.residentKB = parseStatusKB(status, "VmRSS");
  // The I/O counters need the right to trace the process; without it they
  // stay 0 rather than failing the rest.
  if (readWholeFile(procFile(pid, "io"), io).ok()) {
    findField(io, "rchar", stats.readBytes);
    findField(io, "wchar", stats.writtenBytes);
  }
  return true;
}

uint64_t systemCpuTicks() {
  std::string text;
  if (!readWholeFile("/proc/stat", text).ok()) return 0;
  return parseSystemCpuTicks(text);
}

}  // namespace platform
