// Mounted file systems: the Linux stand-in for the list of drives. A "drive"
// is a mount point; a local volume is a mount that holds user data on a local
// device (not a network, optical, image, pseudo or memory file system).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct MountEntry {
  std::string source;      // device or origin, escapes decoded
  std::string mountPoint;  // escapes (\040 for a blank, ...) decoded
  std::string type;
};

// The mount table read (/proc/self/mounts); tests point it at a fixture.
[[nodiscard]] std::string mountsFile();
void setMountsFile(const std::string& path);

// Every line of the mount table; 0 or the Windows error.
[[nodiscard]] uint32_t readMounts(std::vector<MountEntry>& mounts);
[[nodiscard]] std::vector<MountEntry> parseMounts(std::string_view text);

// The file-system types that the kernel marks "nodev" in /proc/filesystems:
// they need no block device (proc, sysfs, tmpfs, cgroup, overlay, nfs, ...).
[[nodiscard]] std::vector<std::string> nodevFileSystemTypes();

// Is this mount a local volume that holds user data? The rule:
//  - its type is backed by a block device: not marked "nodev" in
//    /proc/filesystems (so proc, sysfs, tmpfs, devpts, cgroup and the other
//    pseudo file systems, and network file systems, are out); for a type
//    that list does not name (or when it could not be read), a source
//    beginning with "/dev/" counts instead;
//  - or it is ZFS, which is local but registers without a device;
//  - read-only image types are out all the same: squashfs and erofs (package
//    and snap images) and iso9660 and udf (optical discs).
[[nodiscard]] bool isLocalVolume(const MountEntry& mount, const std::vector<std::string>& nodevTypes);

// Mount points of the local volumes, in mount order, each once (the Linux
// meaning of "the fixed and removable drives"). 0 or the Windows error of
// reading the mount table.
[[nodiscard]] uint32_t listLocalVolumes(std::vector<std::string>& mountPoints);

}  // namespace platform
