// The btrfs provider. A volume is supported when it is a btrfs mount whose
// mount point is the root of a subvolume (inode 256), since only a whole
// subvolume can be snapshotted. Its read-only copy is a sibling subvolume
// "<mount point>/.vorn-snapshot-<id>": a copy must live on the same file
// system, and being a subvolume of its own it has its own device number, so
// the scan never walks into it.
//
// Each copy is entered in the installation's snapshot record before it is
// made and leaves it once deleted (snapshot_record.h); the first step of a
// sequence deletes the copies that killed processes of the installation
// left behind.
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "platform/fs/files.h"
#include "platform/snapshot/snapshot_provider.h"
#include "platform/snapshot/snapshot_record.h"
#include "platform/snapshot/snapshot_results.h"
#include "platform/process/spawn.h"

namespace platform {

namespace {

constexpr uint64_t kSubvolumeRootInode = 256;

// Runs the btrfs tool with the arguments under the time limit: true when it
// ran to its end with exit code 0. A child past its limit is stopped.
bool runBtrfs(const std::vector<std::string>& args) {
  SpawnRequest request;
  request.argv.push_back("btrfs");
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  ChildProcess child;
  if (spawnChild(request, child) != 0) return false;
  const Deadline deadline = deadlineAfter(kSnapshotCommandSeconds);
  std::string chunk;
  ReadStatus read;
  while ((read = readChildOutput(child, chunk, deadline)) == ReadStatus::Data) {
  }
  ExitStatus status;
  if (read == ReadStatus::TimedOut || !waitChild(child, deadline, status)) {
    (void)stopChild(child, std::chrono::milliseconds(2000));  // ended either way
    return false;
  }
  return status.exited && status.exitCode == 0;
}

std::string newCopyId() {
  static std::atomic<unsigned> counter{0};
  char text[48];
  std::snprintf(text, sizeof text, "%08X-%04X", static_cast<unsigned>(getpid()), counter.fetch_add(1) & 0xffffu);
  return text;
}

std::string copyFolder(const SnapshotCopy& copy) {
  std::string folder = copy.mountPoint;
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder + ".vorn-snapshot-" + copy.id;
}

// A subvolume is deleted (or was gone already).
bool deleteSubvolume(const std::string& folder) {
  return runBtrfs({"subvolume", "delete", folder}) || !statPath(folder).exists;
}

// Only a subvolume's root is deleted as a left-over copy: never a plain
// folder that took its name.
bool deleteLeftOverCopy(const std::string& folder) {
  const FileInfo info = statPath(folder);
  if (!info.exists) return true;
  if (!info.isDir || info.inode != kSubvolumeRootInode) return false;
  return deleteSubvolume(folder);
}

uint32_t btrfsStep(SnapshotSet&, SnapshotStep step) {
  if (step == SnapshotStep::Create) removeOrphanedSnapshots(deleteLeftOverCopy);
  return kSnapOk;
}

uint32_t btrfsSupported(SnapshotSet&, const MountEntry& volume, bool& supported) {
  const FileInfo root = statPath(volume.mountPoint);
  supported = volume.type == "btrfs" && root.exists && root.isDir && root.inode == kSubvolumeRootInode;
  return kSnapOk;
}

uint32_t btrfsAdd(SnapshotSet& set, const MountEntry& volume, std::string& id) {
  bool supported = false;
  btrfsSupported(set, volume, supported);
  if (!supported) return kSnapVolumeNotSupportedByProvider;
  id = newCopyId();
  set.copies.push_back({volume.mountPoint, id, ""});
  return kSnapOk;
}

uint32_t btrfsRelease(SnapshotSet& set) {
  uint32_t first = kSnapOk;
  for (SnapshotCopy& copy : set.copies) {
    if (copy.copyPath.empty()) continue;
    if (deleteSubvolume(copy.copyPath)) {
      forgetSnapshot(copy.copyPath);
      copy.copyPath.clear();
    } else if (first == kSnapOk) {
      first = kSnapUnexpectedProviderError;
    }
  }
  if (first == kSnapOk) {
    set.copies.clear();
    set.taken = false;
  }
  return first;
}

// Every copy or none: a copy that fails takes back those made before it.
uint32_t btrfsTake(SnapshotSet& set) {
  set.taken = true;
  for (SnapshotCopy& copy : set.copies) {
    const std::string folder = copyFolder(copy);
    if (!recordSnapshot(folder)) {
      btrfsRelease(set);
      return kSnapUnexpectedProviderError;
    }
    if (!runBtrfs({"subvolume", "snapshot", "-r", copy.mountPoint, folder})) {
      if (statPath(folder).exists) {
        copy.copyPath = folder;
      } else {
        forgetSnapshot(folder);
      }
      btrfsRelease(set);
      return kSnapUnexpectedProviderError;
    }
    copy.copyPath = folder;
  }
  return kSnapOk;
}

uint32_t btrfsCopyPath(SnapshotSet& set, const std::string& id, std::string& path) {
  for (const SnapshotCopy& copy : set.copies)
    if (copy.id == id && !copy.copyPath.empty()) {
      path = copy.copyPath;
      return kSnapOk;
    }
  return kSnapObjectNotFound;
}

const SnapshotProvider kBtrfs{"btrfs", btrfsStep, btrfsSupported, btrfsAdd, btrfsTake, btrfsCopyPath, btrfsRelease};

}  // namespace

const SnapshotProvider& btrfsSnapshotProvider() { return kBtrfs; }

}  // namespace platform
