/*
 * Turns the kernel's text tables into a list of mount points that hold local data.
 * listLocalVolumes reads the mount table, splits it into entries, and asks isLocalVolume about
 * each, judging by its type and, where the type settles nothing, by its source. The path of the
 * mount table is shared by the whole process and guarded by a lock; the types backed by a device
 * are read once and kept.
 */
#include "platform/fs/mounts.h"

#include <algorithm>
#include <mutex>

#include "platform/fs/files.h"

namespace platform {

namespace {

// The mount table is the system's: one file to read it from for the process (tests name their own).
std::mutex g_lock;
std::string g_mountsFile = "/proc/self/mounts";

// The mount table writes blank, tab, newline and backslash as \ooo.
std::string decodeMountField(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank. The first digit may not pass 3, so the
      // largest value, "\377", is 255 and fits a byte.
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Splits text into lines without their line feed.
template <typename Fn>
void forEachLine(std::string_view text, Fn fn) {
  // A line feed at the end of the text adds no empty last line, but empty lines in between are
  // passed on.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string mountsFile() {
  // The string is copied while the lock is held, so a later setMountsFile cannot change it under
  // the caller.
  std::lock_guard<std::mutex> g(g_lock);
  return g_mountsFile;
}

void setMountsFile(const std::string& path) {
  std::lock_guard<std::mutex> g(g_lock);
  g_mountsFile = path;
}

std::vector<MountEntry> parseMounts(std::string_view text) {
  std::vector<MountEntry> mounts;
  forEachLine(text, [&](std::string_view line) {
    std::string_view fields[3];
    size_t n = 0;
    while (n < 3) {
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      if (line.empty()) break;
      size_t sp = line.find(' ');
      fields[n++] = line.substr(0, sp);
      line = sp == std::string_view::npos ? std::string_view() : line.substr(sp);
    }
    // Decoding waits until the line is split: "/mnt/my\040disk" would otherwise break into two
    // fields at its blank. A line with fewer than three fields is dropped.
    if (n == 3) mounts.push_back({decodeMountField(fields[0]), decodeMountField(fields[1]), std::string(fields[2])});
  });
  return mounts;
}

uint32_t readMounts(std::vector<MountEntry>& mounts) {
  std::string text;
  mounts.clear();
  if (const FileResult read = readWholeFile(mountsFile(), text); !read.ok()) return read.code;
  mounts = parseMounts(text);
  return 0;
}

namespace {
// The types /proc/filesystems lists, with and without the "nodev" mark.
void readFileSystemTypes(std::vector<std::string>* nodev, std::vector<std::string>* device) {
  std::string text;
  // An unreadable list leaves the vectors as they were; isLocalVolume takes an empty nodev list as
  // unknown and goes by the source.
  if (!readWholeFile("/proc/filesystems", text).ok()) return;
  forEachLine(text, [&](std::string_view line) {
    if (line.compare(0, 5, "nodev") == 0) {
      if (nodev) nodev->emplace_back(trimBlanks(line.substr(5)));
    } else if (device && !trimBlanks(line).empty()) {
      device->emplace_back(trimBlanks(line));
    }
  });
}
}  // namespace

std::vector<std::string> nodevFileSystemTypes() {
  std::vector<std::string> types;
  readFileSystemTypes(&types, nullptr);
  return types;
}

bool isLocalVolume(const MountEntry& mount, const std::vector<std::string>& nodevTypes) {
  static const std::vector<std::string> images = {"squashfs", "erofs", "iso9660", "udf"};
  if (contains(images, mount.type)) return false;
  // This must come before the nodev test, which would turn ZFS away.
  if (mount.type == "zfs") return true;
  if (contains(nodevTypes, mount.type)) return false;
  // Filled on the first call that gets this far and kept for the life of the process, so a type
  // registered later is not in it and is judged by its source.
  static const std::vector<std::string> deviceTypes = [] {
    std::vector<std::string> t;
    readFileSystemTypes(nullptr, &t);
    return t;
  }();
  if (!nodevTypes.empty() && contains(deviceTypes, mount.type)) return true;
  // A type the kernel has not registered (a module not loaded, such as nfs4
  // before its first mount) or no list at all: the source decides.
  return mount.source.compare(0, 5, "/dev/") == 0;
}

uint32_t listLocalVolumes(std::vector<std::string>& mountPoints) {
  mountPoints.clear();
  std::vector<MountEntry> mounts;
  if (uint32_t rc = readMounts(mounts)) return rc;
  std::vector<std::string> nodev = nodevFileSystemTypes();
  for (const auto& m : mounts)
    if (isLocalVolume(m, nodev) && !contains(mountPoints, m.mountPoint)) mountPoints.push_back(m.mountPoint);
  return 0;
}

}  // namespace platform
