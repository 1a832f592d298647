// Symbolic links and mount points met by the scan. A link is recorded in
// the catalogue (Links, ScanLinkList) as kind 2 (to a folder) or 3 (to a
// file, or to nothing that exists); unless INI donotfollowlinks is set, its
// target becomes a selection of its own in the Everyday list (origin
// "@symlink-folder: <link>" or "@symlink-file: <link>") and is walked where
// it is found. A folder inside a walk that lies on another file system
// (another device) is a mount point: recorded as kind 6 and not walked.
//
// Loops end: a target already in the list is not added or walked again
// ("Ignore target ..."), and neither is a target folder that a walk of this
// scan has already entered at least as deeply.
#pragma once
#include <cstdint>
#include <string>

#include "engine/foundation/config/settings.h"
#include "engine/selection/scan/scan_walk.h"
#include "platform/fs/files.h"

namespace vorn {

enum LinkKind : int { kLinkFolder = 2, kLinkFile = 3, kLinkMountVolume = 6 };

// 1 when the path (lstat in info) is a symbolic link, else 0.
int checkReparsePoint(const std::string& path, const platform::FileInfo& info);

// Records the link and, when links are followed, adds and walks its target.
// toFolder: whether the link leads to a folder, when the caller has read it
// already; null reads it here. Returns counters.errors.
uint64_t scanJunctionPoint(Settings& s, ScanShared& scan, int day, const std::string& linkPath, int recursive,
                           char op, int64_t vssID, ScanCounters& counters, const platform::FileInfo& info,
                           const bool* toFolder = nullptr);

// Records a mount point met inside a walk as kind 6 (include) or takes the
// record away (exclude). Returns counters.errors.
uint64_t scanMountPoint(Settings& s, ScanShared& scan, const std::string& folder, char op, ScanCounters& counters,
                        const platform::FileInfo& info);

// A relative target is made absolute as if the link's folder were the
// current folder, on the texts alone ("." and ".." folded; the process's
// current folder is never used or changed). 0 with target and resolved set
// to the absolute text; 1 when the target is empty or already absolute
// (resolved is then the target with "." and ".." folded).
int resolveRelativeLinkTarget(Settings& s, std::string& target, const std::string& linkPath, std::string& resolved);

// "." and ".." folded out of an absolute path ("/.." is "/"); a trailing
// '/' is kept.
std::string foldDotSegments(const std::string& path);

}  // namespace vorn
