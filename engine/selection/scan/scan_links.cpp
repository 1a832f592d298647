/*
 * Takes a link from its text to a catalogue row and, when links are followed, to a walk of its
 * target. scanJunctionPoint reads the text, makes it absolute and hands it to followTarget, which
 * adds it to the day's list and calls scanSelection; that walk can meet further links and come
 * back here, and addTarget's refusal ends such a cycle. The link's own row is written after the
 * target's walk. The locks guard the target list, the walked folders and the catalogue separately,
 * and none taken here is held during a walk.
 */
#include "engine/selection/scan/scan_links.h"

#include <vector>

#include "engine/foundation/catalogue/fs_db_scan_rows.h"
#include "engine/foundation/log/logger.h"
#include "engine/selection/model/selection_convert_internal.h"
#include "engine/selection/model/selection_list.h"
#include "platform/errors.h"
#include "platform/fs/file_link.h"

namespace vorn {

namespace {

void recordLink(Settings& s, ScanShared& scan, const std::string& linkPath, const std::string& target, int kind,
                char op, ScanCounters& counters, const platform::FileInfo& info) {
  int seen = 0;
  std::lock_guard<std::mutex> g(scan.catalogueLock);
  if (op == '+')
    selectLinkInFSDB(s.catalogues, s.config.fuzzydates != 0, linkPath, target, kind, counters.errors, &info, seen);
  else
    unSelectLinkInFSDB(s.catalogues, linkPath, target, counters.errors, &info, seen);
}

// Has a walk of this scan entered the target folder at least this deeply?
// If not, the target is claimed for the walk that follows.
bool folderAlreadyWalked(ScanShared& scan, const std::string& target, int recursive) {
  // The key is the device and inode of the folder reached, so different paths to one folder share
  // an entry.
  const platform::FileInfo info = platform::statFollowingLinks(target);
  if (!info.isDir) return false;
  std::lock_guard<std::mutex> g(scan.walkedLock);
  // A folder not seen yet starts at 0, and depths are stored one higher to tell it from a walk
  // with recursive 0. With 2 stored by a recursive 1 walk, a recursive 0 request needs 1 and is
  // refused; with 1 stored, a recursive 1 request needs 2, raises the entry and goes ahead.
  int& depth = scan.walked[{info.device, info.inode}];
  if (depth >= recursive + 1) return true;
  depth = recursive + 1;
  return false;
}

// The target as a selection of the day list, added once. The target text is
// a path as it stands: it goes into the list literally, never through the
// conversion of selection texts (a '<' or '%' in a file name is no pattern
// and no variable). false when it is there already or was walked.
bool addTarget(Settings& s, ScanShared& scan, int day, const std::string& target, const std::string& origin,
               char op, int recursive, int64_t vssID, int kind) {
  // Held over both search and append, so two scan threads that meet the same target cannot both
  // add it.
  std::lock_guard<std::mutex> g(scan.linkTargetLock);
  const int16_t type = op == '+' ? kSelInclude : kSelExclude;
  Selection sel;
  // Type and path must both match: an exclude of the same path does not keep an include from being
  // added.
  for (size_t i = 0, n = selectionCount(s.config, day); i < n; ++i)
    if (selectionAt(s.config, day, i, sel) && sel.type == type && sel.path == target) return false;
  // This comes after the list search because it claims the folder: a target refused by the list
  // must not be marked as walked.
  if (op == '+' && kind == kLinkFolder && folderAlreadyWalked(scan, target, recursive)) return false;
  // Out of memory the link is not followed; the list stays as it was.
  (void)appendSelection(s.config, day, type, target, origin, recursive, vssID);
  return true;
}

void followTarget(Settings& s, ScanShared& scan, int day, const std::string& linkPath, std::string target, int kind,
                  int recursive, char op, int64_t vssID, ScanCounters& counters) {
  // Folder targets always carry the final '/', so "/data/x" and "/data/x/" compare equal in the
  // list, and the literal walk goes straight to the folder.
  if (kind == kLinkFolder && (target.empty() || target.back() != '/')) target += '/';
  const bool folder = kind == kLinkFolder;
  const std::string origin = std::string(folder ? "@symlink-folder: " : "@symlink-file: ") + linkPath;
  if (!addTarget(s, scan, day, target, origin, op, recursive, vssID, kind)) {
    if (folder)
      logMessage(nullptr, kLogDebug, "Ignore target %c [%s] for symlink-folder [%s]", op, target.c_str(),
                 linkPath.c_str());
    else
      logMessage(nullptr, kLogDebug, "Ignore target [%s] for symlink-file [%s]", target.c_str(), linkPath.c_str());
    return;
  }
  if (folder) {
    logMessage(nullptr, kLogDebug, "Add2Selections Origin %c [%s] Target [%s]", op, origin.c_str(), target.c_str());
    logMessage(nullptr, kLogScan, "Following target %c [%s] for symlink folder [%s]", op, target.c_str(),
               linkPath.c_str());
  } else {
    logMessage(nullptr, kLogDebug, "Add2Selections Origin [%s] Target [%s]", origin.c_str(), target.c_str());
    logMessage(nullptr, kLogScan, "Processing target [%s] for symlink file [%s]", target.c_str(), linkPath.c_str());
  }
  // The caller's counters are passed on, so files and errors below the target add to the same
  // totals. The final true makes '*' and '?' in the target plain characters.
  scanSelection(s, scan, day, target, recursive, op, vssID, counters, true);
}

}  // namespace

int checkReparsePoint(const std::string& path, const platform::FileInfo& info) {
  if (!info.isLink) return 0;
  logMessage(nullptr, kLogDebug, "Symlink or junction point found [%s]", path.c_str());
  return 1;
}

std::string foldDotSegments(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The <= lets the text after the last '/' be read as a part too; it is empty when the path ends
  // in '/', and empty parts are dropped, as are those from doubled slashes.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part == "..") {
      // At the root there is nothing to pop, so extra ".." parts vanish.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  // "/a/b/../c/" leaves the parts a and c, gives "/a/c" and gets its '/' back here; "/a/.." leaves
  // no part and becomes "/".
  if (out.empty() || (!path.empty() && path.back() == '/')) out += "/";
  return out;
}

int resolveRelativeLinkTarget(Settings& /*s*/, std::string& target, const std::string& linkPath,
                              std::string& resolved) {
  if (target.empty() || target[0] == '/') {
    resolved = target.empty() ? target : foldDotSegments(target);
    return 1;
  }
  // The folder part keeps its '/': for link "/home/u/l" and target "../x" the joined text is
  // "/home/u/../x", which folds to "/home/x".
  const std::string folder = linkPath.substr(0, linkPath.find_last_of('/') + 1);
  target = foldDotSegments(folder + target);
  resolved = target;
  return 0;
}

uint64_t scanJunctionPoint(Settings& s, ScanShared& scan, int day, const std::string& linkPath, int recursive,
                           char op, int64_t vssID, ScanCounters& counters, const platform::FileInfo& info,
                           const bool* toFolder) {
  logMessage(nullptr, kLogDebug, "scanJunctionPoint() %c %s", op, linkPath.c_str());
  if (linkPath.empty()) return counters.errors;
  std::string raw;
  // A link whose text cannot be read counts as one error and is neither followed nor recorded.
  if (platform::readSymbolicLink(linkPath, raw) != 0) {
    ++counters.errors;
    logMessage(linkPath.c_str(), kLogError,
               "Microsoft System Error code %ld encountered when trying to scan junction-point %s",
               static_cast<long>(platform::getLastError()), linkPath.c_str());
    return counters.errors;
  }
  // raw stays untouched because the resolving call rewrites target in place, and the catalogue row
  // takes the text as the link holds it.
  std::string target = raw, resolved;
  resolveRelativeLinkTarget(s, target, linkPath, resolved);
  // The link itself is asked, not the folded text, so the system resolves it; a link to nothing is
  // not a directory and becomes kLinkFile.
  const bool folder = toFolder != nullptr ? *toFolder : platform::statFollowingLinks(linkPath).isDir;
  const int kind = folder ? kLinkFolder : kLinkFile;
  logMessage(nullptr, kLogDebug, folder ? "SYMLINK-FOLDER JUNCTION-POINT CONTENTS[%ld] %c %s --> [%s]"
                                        : "SYMLINK-FILE JUNCTION-POINT CONTENTS[%ld] %c %s --> [%s]",
             static_cast<long>(info.mode), op, linkPath.c_str(), raw.c_str());
  if (s.config.donotfollowlinks == 0)
    followTarget(s, scan, day, linkPath, resolved, kind, recursive, op, vssID, counters);
  recordLink(s, scan, linkPath, raw, kind, op, counters, info);
  // The link counts as one entry of its own, on top of whatever the walk of its target has
  // counted.
  ++counters.files;
  if (const auto& hook = s.run.sinks.scan.scanProcessed) hook(s, false);
  return counters.errors;
}

uint64_t scanMountPoint(Settings& s, ScanShared& scan, const std::string& folder, char op, ScanCounters& counters,
                        const platform::FileInfo& info) {
  // The walk passes the folder with its final '/', which the row does not carry: "/mnt/usb/" is
  // recorded as "/mnt/usb". The size check keeps "/" from becoming empty.
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  logMessage(nullptr, kLogDebug, "MOUNT JUNCTION-POINT CONTENTS[%ld] %c %s --> [%s]", static_cast<long>(info.mode),
             op, path.c_str(), path.c_str());
  // A mount has no link text, so its own path serves as the target too.
  recordLink(s, scan, path, path, kLinkMountVolume, op, counters, info);
  ++counters.files;
  return counters.errors;
}

}  // namespace vorn
