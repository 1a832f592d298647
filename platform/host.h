// Facts about this computer: operating system, processor, memory, boot time
// and mounted volumes. Each reader has a parser over the file's text beside
// it, so the rules can be checked against fixed samples.
#pragma once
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
uint32_t readOsInfo(OsInfo& info);

// The OS name, joined with underscores in the style "Windows_8_1":
//  - "<Id>_<Version>" from os-release: ID with its first letter upper-cased,
//    VERSION_ID, and in both every character that is not an ASCII letter or
//    digit turned into '_'  (debian 12 -> "Debian_12",
//    ubuntu 22.04 -> "Ubuntu_22_04", opensuse-leap 15.5 -> "Opensuse_leap_15_5");
//  - "<Id>" alone when os-release has no VERSION_ID (a rolling release);
//  - "<sysname>_<major>_<minor>" of the kernel ("Linux_6_1") when there is
//    no os-release or it names no ID.
std::string osNameFrom(std::string_view osRelease, std::string_view sysname, int major, int minor);
// 64 for the 64-bit machine types uname reports (x86_64, aarch64, ...), else 32.
int machineBits(std::string_view machine);

// The processor's name: the first "model name" of /proc/cpuinfo, trimmed;
// empty when the system shows none.
std::string cpuModelName();
std::string cpuModelNameFrom(std::string_view cpuinfo);

struct MemoryInfo {
  uint64_t availableKB = 0;  // MemAvailable (older kernels: MemFree + Buffers + Cached)
  uint64_t totalKB = 0;      // MemTotal
  uint64_t swapFreeKB = 0;
  uint64_t swapTotalKB = 0;
};
// From /proc/meminfo; false (all zero) when it cannot be read.
bool readMemoryInfo(MemoryInfo& info);
bool parseMemoryInfo(std::string_view meminfo, MemoryInfo& info);

// Seconds since the epoch when the system booted ("btime" of /proc/stat);
// -1 when unknown.
int64_t bootTimeEpoch();
// Local calendar time of an epoch second; false when it cannot be converted.
bool localTimeOf(int64_t epoch, std::tm& out);

struct MountEntry {
  std::string source;      // device or origin, escapes decoded
  std::string mountPoint;  // escapes (\040 for a blank, ...) decoded
  std::string type;
};
// Every line of /proc/self/mounts; 0 or the Windows error.
uint32_t readMounts(std::vector<MountEntry>& mounts);
std::vector<MountEntry> parseMounts(std::string_view text);

// The file-system types that the kernel marks "nodev" in /proc/filesystems:
// they need no block device (proc, sysfs, tmpfs, cgroup, overlay, nfs, ...).
std::vector<std::string> nodevFileSystemTypes();

// Is this mount a local volume that holds user data? The rule:
//  - its type is backed by a block device: not marked "nodev" in
//    /proc/filesystems (so proc, sysfs, tmpfs, devpts, cgroup and the other
//    pseudo file systems, and network file systems, are out); when that list
//    could not be read, a source beginning with "/dev/" counts instead;
//  - or it is ZFS, which is local but registers without a device;
//  - read-only image types are out all the same: squashfs and erofs (package
//    and snap images) and iso9660 and udf (optical discs).
bool isLocalVolume(const MountEntry& mount, const std::vector<std::string>& nodevTypes);

// Mount points of the local volumes, in mount order, each once.
// 0 or the Windows error of reading the mount table.
uint32_t listLocalVolumes(std::vector<std::string>& mountPoints);

// Is the text an IPv4 or IPv6 address as inet_pton reads it?
bool isIpAddress(const std::string& text);

}  // namespace platform
