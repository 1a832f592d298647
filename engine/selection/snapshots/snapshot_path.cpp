/*
 * Turns a live path into the path of the same file inside its volume's copy. Lookups go through
 * the session's volume table, which this code reads but doesn't change: the longest mount point
 * holding the path is found and replaced by that entry's device path. vssSnapFile then tests
 * whether the copy has the file and otherwise falls back to the live path. Until
 * resolveSnapshotDevices has run, device and volume paths are equal, so the substitution leads
 * back to the live file.
 */
#include "engine/selection/snapshots/snapshot_path.h"

#include "engine/foundation/log/logger.h"
#include "engine/selection/model/selection_text.h"
#include "engine/selection/snapshots/snapshot_session.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

// A match must end at a folder boundary: "/data" holds "/data" and "/data/a" but not "/database".
// The root needs its own case because its slash is already the boundary.
bool holds(const std::string& point, const std::string& path) {
  if (point == "/") return !path.empty() && path[0] == '/';
  return path.compare(0, point.size(), point) == 0 && (path.size() == point.size() || path[point.size()] == '/');
}

// The path below the volume, joined to the device path.
std::string underDevice(const SnapshotVolume& v, const std::string& path) {
  // Trailing slashes go because the rest brings its own: volume "/data" with device "/copy/" turns
  // "/data/a" into "/copy/a".
  std::string device = v.devicePath;
  while (device.size() > 1 && device.back() == '/') device.pop_back();
  const std::string rest = v.volumePath == "/" ? path : path.substr(v.volumePath.size());
  // A root device adds nothing, or "/a" would become "//a".
  if (device == "/") return rest.empty() ? "/" : rest;
  return device + rest;
}

// The longest mount point wins, so a file on a nested mount isn't looked up in its parent's copy.
// The pointer leads into the session's vector and is valid until that table changes.
const SnapshotVolume* volumeEntry(const std::string& path) {
  const SnapshotVolume* best = nullptr;
  for (const SnapshotVolume& v : vssState().volumes)
    if (!v.volumePath.empty() && !v.devicePath.empty() && holds(v.volumePath, path) &&
        (best == nullptr || v.volumePath.size() > best->volumePath.size()))
      best = &v;
  return best;
}

// A file missing from its volume's copy: the first FilesNotToSnapshot
// pattern that matches it says why, in a Warning.
void explainMissingCopy(const std::string& path) {
  // Patterns are matched against the live path, not the path in the copy, and the first match ends
  // the search.
  for (const std::string& pattern : vssState().filesNotToSnapshot) {
    if (wildcardMatch(pattern, path)) {
      logMessage(path.c_str(), kLogWarning,
                 "An entry in the Windows registry intentionally excludes [%s] from VSS Snapshots, thus if the file is "
                 "locked or inuse it cannot be backed up because the application is preventing it from being backed "
                 "up in its current state.  You may wish to de-select this file from backing up.",
                 path.c_str());
      return;
    }
    logMessage(nullptr, -kLogDebug, "*** VSS NO-MATCH [%s] with [%s] [%d]", path.c_str(), pattern.c_str(), -1);
  }
}

}  // namespace

std::string volumeHolding(const std::vector<std::string>& points, const std::string& path) {
  std::string best;
  for (const std::string& p : points)
    if (holds(p, path) && (best.empty() || p.size() > best.size())) best = p;
  return best;
}

std::string snapshotPathOf(const std::string& path) {
  const SnapshotVolume* v = volumeEntry(path);
  return v == nullptr ? path : underDevice(*v, path);
}

bool vssSnapFile(const SettingsConfig& config, std::string& out, const std::string& path) {
  // Set first, so that each false return below leaves the live path in out.
  out = path;
  if (config.vss == 0) {
    logMessage(nullptr, -kLogDebug,
               "*** VSS Substitution not possible since VSS turned off in INI vssSnapFile([%s],[%s]", out.c_str(),
               path.c_str());
    return false;
  }
  const SnapshotVolume* v = volumeEntry(path);
  if (v == nullptr) {
    logMessage(nullptr, -kLogDebug, "*** VSS Substitution not possible since not a local volume [%d]; vssSnapFile([%s],[%s]",
               -1, out.c_str(), path.c_str());
    return false;
  }
  const std::string copy = underDevice(*v, path);
  if (platform::statPath(copy).exists) {
    out = copy;
    if (v->devicePath != v->volumePath)
      logMessage(nullptr, -kLogDebug, "VSS reading [%s] from the snapshot [%s]", path.c_str(), copy.c_str());
    else
      logMessage(nullptr, -kLogDebug, "VSS reading [%s] live: its volume is not in the snapshot", path.c_str());
    return true;
  }
  // Without the debug setting the patterns aren't tried, and the miss shows up just in the debug
  // line below.
  if (config.debug != 0) explainMissingCopy(path);
  logMessage(nullptr, -kLogDebug,
             "*** VSS Substitution FAILED [%s] with [%s] since it doesn't exist in snapshot, so will use original "
             "version on disk [%d]",
             path.c_str(), copy.c_str(), -1);
  return false;
}

uint64_t snapshotCopyDevice(const std::string& path) {
  const SnapshotVolume* v = volumeEntry(path);
  // Equal paths mean the volume is read live, so there is no copy device to report.
  return v == nullptr || v->devicePath == v->volumePath ? 0 : v->copyDevice;
}

std::string snapshotReadPath(const SettingsConfig& config, const std::string& path) {
  std::string out;
  // The result can be ignored: out holds a usable path either way.
  vssSnapFile(config, out, path);
  return out;
}

}  // namespace vorn
