// Mounted file systems: the Linux stand-in for the list of drives. A "drive"
// is a mount point; a local disk is a mount of a disk file system (not a
// network, optical, pseudo or memory file system).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct MountEntry {
  std::string device;
  std::string mountPoint;
  std::string fsType;
};

// The mount table read (/proc/self/mounts); tests point it at a fixture.
std::string mountsFile();
void setMountsFile(const std::string& path);

// Every mount in table order. 0, or the Windows error of the read.
uint32_t listMounts(std::vector<MountEntry>& out);

// Whether a file system type is one that lives on a local disk.
bool isLocalDiskFileSystem(std::string_view fsType);

// The mount points of the local disk file systems, each once, in table order
// (the Linux meaning of "the fixed and removable drives"). 0, or the error of
// the read.
uint32_t localDiskRoots(std::vector<std::string>& out);

}  // namespace platform
