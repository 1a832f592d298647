// Facts about this computer: operating system, processor, memory, boot time
// and mounted volumes. Each reader has a parser over the file's text beside
// it, so the rules can be checked against fixed samples.
#pragma once
// Mounted volumes (the drive list) live in platform/fs/mounts.h.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct OsInfo {
  std::string name;  // see osNameFrom
  int major = 0;     // kernel release, e.g. 6 and 1 for "6.1.0-18-amd64"
  int minor = 0;
  int bits = 0;      // 64 or 32, from the machine type
};

// Fills OsInfo from /etc/os-release (else /usr/lib/os-release) and uname.
// 0, or the Windows error when uname itself fails.
[[nodiscard]] uint32_t readOsInfo(OsInfo& info);

// The OS name, joined with underscores in the style "Windows_8_1":
//  - "<Id>_<Version>" from os-release: ID with its first letter upper-cased,
//    VERSION_ID, and in both every character that is not an ASCII letter or
//    digit turned into '_'  (debian 12 -> "Debian_12",
//    ubuntu 22.04 -> "Ubuntu_22_04", opensuse-leap 15.5 -> "Opensuse_leap_15_5");
//  - "<Id>" alone when os-release has no VERSION_ID (a rolling release);
//  - "<sysname>_<major>_<minor>" of the kernel ("Linux_6_1") when there is
//    no os-release or it names no ID.
[[nodiscard]] std::string osNameFrom(std::string_view osRelease, std::string_view sysname, int major, int minor);
// 64 for the 64-bit machine types uname reports (x86_64, aarch64, ...), else 32.
[[nodiscard]] int machineBits(std::string_view machine);

// The processor's name: the first "model name" of /proc/cpuinfo, trimmed;
// empty when the system shows none.
[[nodiscard]] std::string cpuModelName();
[[nodiscard]] std::string cpuModelNameFrom(std::string_view cpuinfo);

// The processors this process may run on: the count in its affinity mask
// (as taskset, cpusets or a container limit it), so that thread pools fit
// the cores really given, not the machine's. Falls back to the processors
// online when the mask cannot be read; never less than 1.
[[nodiscard]] unsigned usableProcessors();
// The rule over the two readings: the mask's count when positive, else the
// online count when positive, else 1.
[[nodiscard]] unsigned usableProcessorsFrom(int maskCount, long online);

struct MemoryInfo {
  uint64_t availableKB = 0;  // MemAvailable (older kernels: MemFree + Buffers + Cached)
  uint64_t totalKB = 0;      // MemTotal
  uint64_t swapFreeKB = 0;
  uint64_t swapTotalKB = 0;
};
// From /proc/meminfo; false (all zero) when it cannot be read.
[[nodiscard]] bool readMemoryInfo(MemoryInfo& info);
[[nodiscard]] bool parseMemoryInfo(std::string_view meminfo, MemoryInfo& info);

// Seconds since the epoch when the system booted ("btime" of /proc/stat);
// -1 when unknown.
[[nodiscard]] int64_t bootTimeEpoch();
// Local calendar time of an epoch second; false when it cannot be converted.
[[nodiscard]] bool localTimeOf(int64_t epoch, std::tm& out);

// Is the text an IPv4 or IPv6 address as inet_pton reads it?
[[nodiscard]] bool isIpAddress(const std::string& text);

}  // namespace platform
