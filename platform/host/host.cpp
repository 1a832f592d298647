/*
 * Gathers facts about the machine from small text files under /proc and /etc and from a few system
 * calls. The functions that read a file pass its text to parsing code built on forEachLine, which
 * stops at the first line that matches. Failure shows in the return value: an error code, false,
 * -1 or an empty string, depending on the function. Nothing read is kept between calls, so a
 * caller that asks often pays for the read again.
 */
#include "platform/host/host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/errors.h"
#include "platform/fs/files.h"

namespace platform {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Calls fn(line) for each line of the text.
template <typename Fn>
void forEachLine(std::string_view text, Fn fn) {
  // fn returns false to end the walk early. Empty lines are passed on too, and a last line without
  // a newline still counts.
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    if (!fn(line)) return;
    if (eol == std::string_view::npos) return;
    text.remove_prefix(eol + 1);
  }
}

// A value of os-release: KEY=value, KEY="value" or KEY='value'.
std::string osReleaseValue(std::string_view text, std::string_view key) {
  std::string value;
  forEachLine(text, [&](std::string_view line) {
    line = trim(line);
    // The '=' must follow the key at once, so a search for ID passes over ID_LIKE=debian, where
    // '_' stands in that place.
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != '=')
      return true;
    std::string_view v = line.substr(key.size() + 1);
    // The size check keeps a value that is one lone quote from being taken as both its opening and
    // closing quote.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    value.clear();
    for (size_t i = 0; i < v.size(); ++i) {
      // A backslash is dropped and the character after it kept as it is; one at the very end has
      // nothing to escape and stays.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      value.push_back(v[i]);
    }
    return false;
  });
  return value;
}

std::string underscored(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Compared by hand, so the locale has no say. Each byte of a multi-byte UTF-8 character
    // becomes its own '_'.
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out.push_back(alnum ? c : '_');
  }
  return out;
}

uint64_t meminfoKB(std::string_view text, std::string_view key, bool& found) {
  uint64_t value = 0;
  found = false;
  forEachLine(text, [&](std::string_view line) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':') {
      // strtoull skips the padding and stops at the unit: "MemTotal:   16384 kB" gives 16384. The
      // copy supplies the terminating zero that a string_view lacks.
      value = std::strtoull(std::string(line.substr(key.size() + 1)).c_str(), nullptr, 10);
      found = true;
      return false;
    }
    return true;
  });
  return value;
}


}  // namespace

std::string osNameFrom(std::string_view osRelease, std::string_view sysname, int major, int minor) {
  std::string id = osReleaseValue(osRelease, "ID");
  if (id.empty())
    return underscored(sysname.empty() ? "Linux" : sysname) + "_" + std::to_string(major) + "_" + std::to_string(minor);
  std::string name = underscored(id);
  // name[0] exists: id is not empty here, and underscored puts out one character for each one it
  // takes in.
  if (name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  std::string version = osReleaseValue(osRelease, "VERSION_ID");
  if (!version.empty()) name += "_" + underscored(version);
  return name;
}

int machineBits(std::string_view machine) {
  static const std::string_view wide[] = {"x86_64", "aarch64", "arm64", "ppc64", "ppc64le", "s390x",
                                          "riscv64", "mips64", "sparc64", "loongarch64", "alpha", "ia64"};
  for (auto m : wide)
    if (machine == m) return 64;
  return 32;
}

uint32_t readOsInfo(OsInfo& info) {
  info = OsInfo{};
  struct utsname u;
  if (::uname(&u) != 0) return setLastErrorFromErrno(errno);
  char* end = nullptr;
  info.major = static_cast<int>(std::strtol(u.release, &end, 10));
  // For "6.1.0-18-amd64" the first strtol stops at the '.', and the second reads 1 from just after
  // it. Without a '.' there, minor stays 0.
  if (end && *end == '.') info.minor = static_cast<int>(std::strtol(end + 1, nullptr, 10));
  info.bits = machineBits(u.machine);
  std::string osRelease;
  if (!readWholeFile("/etc/os-release", osRelease).ok())
    (void)readWholeFile("/usr/lib/os-release", osRelease);  // none: unnamed
  info.name = osNameFrom(osRelease, u.sysname, info.major, info.minor);
  return 0;
}

std::string cpuModelNameFrom(std::string_view cpuinfo) {
  std::string name;
  forEachLine(cpuinfo, [&](std::string_view line) {
    size_t colon = line.find(':');
    // The key is trimmed because the kernel pads it with tabs before the colon. Only the first
    // colon splits the line, so a later one stays part of the name.
    if (colon == std::string_view::npos || trim(line.substr(0, colon)) != "model name") return true;
    name = std::string(trim(line.substr(colon + 1)));
    return false;
  });
  return name;
}

std::string cpuModelName() {
  std::string text;
  if (!readWholeFile("/proc/cpuinfo", text).ok()) return {};
  return cpuModelNameFrom(text);
}

bool parseMemoryInfo(std::string_view meminfo, MemoryInfo& info) {
  info = MemoryInfo{};
  // MemTotal is the one line that must be present. The flags left in any are not looked at, so a
  // missing swap or fallback line simply counts as 0.
  bool found = false, any = false;
  info.totalKB = meminfoKB(meminfo, "MemTotal", found);
  if (!found) return false;
  info.availableKB = meminfoKB(meminfo, "MemAvailable", found);
  if (!found) {
    // Kernels before 3.14 do not estimate it: take what is free or reclaimable.
    info.availableKB = meminfoKB(meminfo, "MemFree", any) + meminfoKB(meminfo, "Buffers", any) +
                       meminfoKB(meminfo, "Cached", any);
  }
  info.swapFreeKB = meminfoKB(meminfo, "SwapFree", any);
  info.swapTotalKB = meminfoKB(meminfo, "SwapTotal", any);
  return true;
}

bool readMemoryInfo(MemoryInfo& info) {
  std::string text;
  if (!readWholeFile("/proc/meminfo", text).ok()) {
    info = MemoryInfo{};
    return false;
  }
  return parseMemoryInfo(text, info);
}

unsigned usableProcessorsFrom(int maskCount, long online) {
  if (maskCount > 0) return static_cast<unsigned>(maskCount);
  if (online > 0) return static_cast<unsigned>(online);
  return 1;
}

unsigned usableProcessors() {
  // The mask is sized for the kernel's processor count; a machine with more
  // than the set holds answers EINVAL, so the set grows until it fits.
  int count = -1;
  // Tries 1024, 4096 and so on up to 1048576 processors. Any error but EINVAL ends the search,
  // since a larger set would not cure it; count then stays -1 and the online count decides.
  for (int processors = 1024; processors <= (1 << 20) && count < 0; processors *= 4) {
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(processors), [](cpu_set_t* p) { CPU_FREE(p); });
    if (!set) break;
    const size_t bytes = CPU_ALLOC_SIZE(processors);
    // CPU_ALLOC does not clear the memory it returns, so the set is emptied before use.
    CPU_ZERO_S(bytes, set.get());
    if (sched_getaffinity(0, bytes, set.get()) == 0)
      count = CPU_COUNT_S(bytes, set.get());
    else if (errno != EINVAL)
      break;
  }
  return usableProcessorsFrom(count, sysconf(_SC_NPROCESSORS_ONLN));
}

int64_t bootTimeEpoch() {
  std::string text;
  if (!readWholeFile("/proc/stat", text).ok()) return -1;
  int64_t boot = -1;
  forEachLine(text, [&](std::string_view line) {
    // A line shorter than six characters compares unequal, so substr(6) is reached only when the
    // whole prefix is there.
    if (line.compare(0, 6, "btime ") != 0) return true;
    boot = std::strtoll(std::string(line.substr(6)).c_str(), nullptr, 10);
    return false;
  });
  return boot;
}

bool localTimeOf(int64_t epoch, std::tm& out) {
  std::time_t t = static_cast<std::time_t>(epoch);
  return ::localtime_r(&t, &out) != nullptr;
}

bool isIpAddress(const std::string& text) {
  // Sized for the longer IPv6 form, so either call can write its result here; the bytes themselves
  // are not used.
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace platform
