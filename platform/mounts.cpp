/*
 * Reads the mount table as text and turns it into entries, then narrows those to the mount points
 * of local disks. The table's path is shared by the whole process and guarded by a lock, so a
 * change applies from the next listMounts call on.
 */
#include "platform/mounts.h"

#include <algorithm>
#include <mutex>
#include <sstream>

#include "platform/files.h"

namespace platform {

namespace {

std::mutex g_lock;
std::string g_mountsFile = "/proc/self/mounts";

// The table escapes blanks, tabs, newlines and backslashes as \ooo.
std::string unescapeField(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // Needs three octal digits after the backslash; anything else is copied unchanged. "\040"
    // becomes 0*64 + 4*8 + 0 = 32, a blank.
    if (field[i] == '\\' && i + 3 < field.size() &&
        std::all_of(field.begin() + i + 1, field.begin() + i + 4, [](char c) { return c >= '0' && c <= '7'; })) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

}  // namespace

std::string mountsFile() {
  // Returns a copy made under the lock, so no caller holds a reference while setMountsFile
  // replaces the path.
  std::lock_guard<std::mutex> g(g_lock);
  return g_mountsFile;
}

void setMountsFile(const std::string& path) {
  std::lock_guard<std::mutex> g(g_lock);
  g_mountsFile = path;
}

uint32_t listMounts(std::vector<MountEntry>& out) {
  out.clear();
  std::string text;
  if (uint32_t rc = readWholeFile(mountsFile(), text)) return rc;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    MountEntry m;
    if (!(fields >> m.device >> m.mountPoint >> m.fsType)) continue;
    // Unescaping comes after the split; done earlier, a blank inside a mount point would break it
    // into two fields.
    m.device = unescapeField(m.device);
    m.mountPoint = unescapeField(m.mountPoint);
    out.push_back(std::move(m));
  }
  return 0;
}

bool isLocalDiskFileSystem(std::string_view fsType) {
  static constexpr std::string_view kDisk[] = {
      "ext2", "ext3", "ext4", "xfs", "btrfs", "vfat", "msdos", "exfat", "ntfs", "ntfs3", "fuseblk",
      "f2fs", "jfs", "reiserfs", "zfs", "hfsplus", "nilfs2", "bcachefs",
  };
  return std::find(std::begin(kDisk), std::end(kDisk), fsType) != std::end(kDisk);
}

uint32_t localDiskRoots(std::vector<std::string>& out) {
  out.clear();
  std::vector<MountEntry> mounts;
  if (uint32_t rc = listMounts(mounts)) return rc;
  for (const auto& m : mounts) {
    if (!isLocalDiskFileSystem(m.fsType)) continue;
    // File systems stacked on the same mount point give one root, at the place of the first.
    if (std::find(out.begin(), out.end(), m.mountPoint) == out.end()) out.push_back(m.mountPoint);
  }
  return 0;
}

}  // namespace platform
