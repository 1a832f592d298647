/*
 * Decides which mounted volumes go into the snapshot set and later ties each one to the folder of
 * its copy. addSnapshotVolumes collects the selected paths and the writers' file paths, then
 * offers the provider each supported local volume that holds one of them. It needs the writer
 * metadata gathered and the set started; resolveSnapshotDevices must wait until the copies are
 * taken, because it asks the provider where they are. The two share st.volumes, where an empty
 * snapshot id marks a volume outside the set, and snapshot_path.cpp later reads that table.
 */
#include "engine/selection/snapshots/snapshot_volumes.h"

#include <cstdlib>

#include "engine/foundation/log/logger.h"
#include "engine/selection/snapshots/snapshot_path.h"
#include "engine/selection/snapshots/snapshot_session.h"
#include "platform/fs/files.h"
#include "platform/fs/mounts.h"

namespace vorn {

namespace {

// The local volumes in mount order, each mount point once (a later mount
// over the same point hides the earlier one).
std::vector<platform::MountEntry> localVolumes() {
  std::vector<platform::MountEntry> mounts, local;
  // An unreadable mount table gives no volumes, so the volume table stays empty and files are read
  // live.
  if (platform::readMounts(mounts) != 0) return local;
  const std::vector<std::string> nodev = platform::nodevFileSystemTypes();
  for (const platform::MountEntry& m : mounts) {
    if (!platform::isLocalVolume(m, nodev)) continue;
    bool replaced = false;
    for (platform::MountEntry& seen : local)
      if (seen.mountPoint == m.mountPoint) {
        // Replaced in place, so mounts on /a, /b and again /a give the later /a first, then /b.
        seen = m;
        replaced = true;
      }
    if (!replaced) local.push_back(m);
  }
  return local;
}

// Does the volume hold one of the paths? With no path known, every volume
// counts, and the set copies every volume.
bool holdsSelectedPath(const std::string& mountPoint, const std::vector<std::string>& selected,
                       const std::vector<platform::MountEntry>& volumes) {
  if (selected.empty()) return true;
  std::vector<std::string> points;
  for (const platform::MountEntry& v : volumes) points.push_back(v.mountPoint);
  // Compared with the longest holder among all the volumes, not by prefix alone: with "/" and
  // "/data" mounted, "/data/x" counts for "/data" and doesn't pull "/" into the set.
  for (const std::string& path : selected)
    if (volumeHolding(points, path) == mountPoint) return true;
  return false;
}

// The files named by the writers' components, from all three file groups, so that the volumes they
// live on are copied as well.
std::vector<std::string> writerPaths(const VSSSnapshotState& st) {
  std::vector<std::string> paths;
  for (const platform::WriterDescription& w : st.writers)
    for (const platform::WriterComponent& c : w.components)
      for (const auto* group : {&c.files, &c.databaseFiles, &c.databaseLogFiles})
        for (const platform::WriterFileSpec& f : *group) paths.push_back(platform::expandEnvironment(f.path));
  return paths;
}

void addVolume(Settings&, VSSSnapshotState& st, const platform::MountEntry& m, bool wanted) {
  SnapshotVolume v;
  // Both start as the mount point, so the volume is read live unless resolveSnapshotDevices finds
  // a copy for it.
  v.volumePath = v.devicePath = m.mountPoint;
  bool supported = false;
  const uint32_t r = st.provider->volumeSupported(st.set, m, supported);
  if (r != 0) {
    logMessage(nullptr, kLogDebug, "VSS NOT-OK %ld = IsVolumeSupported(%s) indicates supported=%d",
               static_cast<long>(r), m.mountPoint.c_str(), 0);
    supported = false;
  } else {
    logMessage(nullptr, kLogDebug, "VSS OK %ld = IsVolumeSupported(%s) indicates supported=%d", 0L,
               m.mountPoint.c_str(), supported ? 1 : 0);
  }
  if (!supported) {
    logMessage(nullptr, kLogDebug, "VSS Will not add volume [%s] to snapshot VSS since it is not supported",
               m.mountPoint.c_str());
  } else if (wanted) {
    const uint32_t added = st.provider->addVolume(st.set, m, v.snapshotId);
    logMessage(nullptr, kLogDebug, "VSS %ld = AddToSnapshotSet(%s)", static_cast<long>(added), m.mountPoint.c_str());
    // A failed add must leave no id behind, or resolveSnapshotDevices would ask for a copy of this
    // volume.
    if (added != 0) v.snapshotId.clear();
    if (v.snapshotId.empty())
      logMessage(nullptr, kLogDebug, "VSS Added volume [%s] to snapshot with GID [NULL]", m.mountPoint.c_str());
    else
      logMessage(nullptr, kLogDebug, "VSS Added potential volume [%s] to snapshot with GID [%s]",
                 m.mountPoint.c_str(), v.snapshotId.c_str());
  }
  // Recorded even when unsupported or not wanted: without its own entry, a file on this volume
  // would be looked up in the copy of the parent mount.
  st.volumes.push_back(v);
}

std::string trimmedText(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

std::vector<std::string> selectedSnapshotPaths(const SettingsConfig& config) {
  std::vector<std::string> paths;
  std::string text;
  // An empty list here means the selection is unknown, which holdsSelectedPath answers by wanting
  // each volume.
  if (config.selPath.empty() || !platform::readWholeFile(config.selPath, text).ok()) return paths;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::string line = trimmedText(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] != '+') continue;
    line = trimmedText(line.substr(1));
    const size_t option = line.find_last_of(" \t");
    // Cuts a trailing option of a slash and at most one character, as " /s" in "/home/ann /s". The
    // line is trimmed, so a character always follows the last blank. A path such as "/my docs"
    // stays whole, as no slash follows its blank.
    if (option != std::string::npos && line.size() - option <= 3 && line[option + 1] == '/')
      line = trimmedText(line.substr(0, option));
    // Quotes come off after the option, since until then the closing quote may not be the last
    // character.
    if (line.size() >= 2 && line.front() == '"' && line.back() == '"') line = line.substr(1, line.size() - 2);
    if (!line.empty() && line[0] == '/') paths.push_back(line);
  }
  return paths;
}

void addSnapshotVolumes(Settings& s) {
  VSSSnapshotState& st = vssState();
  st.drivesSeen = 0;
  logMessage(nullptr, kLogDebug, "VSS adding all supported volumes");
  const std::vector<platform::MountEntry> volumes = localVolumes();
  std::vector<std::string> selected = selectedSnapshotPaths(s.config);
  // Writer paths are added just to a known selection. Added to an empty one, they would end its
  // meaning of "every volume" and narrow the set to the writers' volumes.
  if (!selected.empty())
    for (std::string& p : writerPaths(st)) selected.push_back(std::move(p));
  for (const platform::MountEntry& m : volumes) {
    addVolume(s, st, m, holdsSelectedPath(m.mountPoint, selected, volumes));
    ++st.drivesSeen;
  }
}

void resolveSnapshotDevices(Settings&) {
  VSSSnapshotState& st = vssState();
  for (size_t i = 0; i < st.volumes.size(); ++i) {
    SnapshotVolume& v = st.volumes[i];
    if (v.snapshotId.empty() || v.volumePath.empty()) continue;
    // The stage grows by two for each volume in the set, so from 280 the first one is queried at
    // 281 and finished at 282, the second at 283 and 284.
    ++st.stage;
    logMessage(nullptr, kLogDebug, "Volume#[%d],GetSnapshotProperties[%s] GID[%s]", static_cast<int>(i),
               v.volumePath.c_str(), v.snapshotId.c_str());
    std::string device;
    const uint32_t r = st.provider->copyPath(st.set, v.snapshotId, device);
    if (r == 0) {
      v.devicePath = device;
      const platform::FileInfo copy = platform::statPath(device);
      // Stays 0 when the copy's path isn't a folder, which snapshotCopyDevice passes on as no
      // copy.
      v.copyDevice = copy.isDir ? copy.device : 0;
      logMessage(nullptr, kLogDebug, "OK(%d) [%s] -> [%s]", static_cast<int>(i), v.volumePath.c_str(),
                 v.devicePath.c_str());
    } else {
      // A missing copy path doesn't stop the sequence; this volume alone falls back to live
      // reading.
      v.devicePath = v.volumePath;
      logMessage(nullptr, kLogDebug, "PROBLEM(%d;%lx) ?EFS? [%s] -> [%s]", static_cast<int>(i),
                 static_cast<unsigned long>(r), v.volumePath.c_str(), v.devicePath.c_str());
    }
    logMessage(nullptr, kLogDebug, "VSS Associating volume [%s] with snapshot [%s] and GID [%s]",
               v.volumePath.c_str(), v.devicePath.c_str(), v.snapshotId.c_str());
    ++st.stage;
  }
}

}  // namespace vorn
