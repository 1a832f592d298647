/*
 * Creates, resolves, compares and empties folders on top of the platform file layer. Folder
 * creation tries the full path first and climbs towards the root only when a parent turns out to
 * be missing. The usability check resolves a folder before comparing it, because the containment
 * test looks at text alone. Nothing is kept between calls except the thread's last error, which
 * folder creation sets on its way out.
 */
#include "engine/foundation/config/paths.h"

#include <algorithm>
#include <vector>

#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/own_files.h"
#include "platform/errors.h"
#include "platform/fs/files.h"
#include "platform/fs/path_rule.h"
#include "platform/process/processes.h"

namespace vorn {

namespace {

uint32_t finish(uint32_t rc) {
  platform::setLastError(rc);
  return rc;
}

bool onlySlashes(const std::string& path) {
  return !path.empty() && path.find_first_not_of('/') == std::string::npos;
}

// The parent of a path whose trailing slashes are ignored; empty when the
// path has no parent to create.
std::string parentToCreate(const std::string& path) {
  // Trailing slashes go first, or "/a/b/" would yield "/a/b" instead of "/a". "/a" yields "/", and
  // a bare "a" yields nothing.
  std::string p = folderNormalForm(path);
  auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// Creation fails the same way whatever occupies the name, so a second look tells a folder from
// anything else.
uint32_t existingKind(const std::string& path) {
  return platform::statFollowingLinks(path).isDir ? platform::kErrorAlreadyExists : kErrorNotAFolder;
}

uint32_t makeOne(const std::string& path, uint32_t mode) {
  const platform::FileResult made = platform::makeDirectory(path, mode);
  if (made.code == platform::kErrorAlreadyExists) return existingKind(path);
  return made.code;
}

}  // namespace

std::string absoluteFolder(const std::string& folder, const std::string& base) {
  if (folder.empty() || platform::isAbsolute(folder) || base.empty()) return folder;
  return folderNormalForm(platform::joinPath(base, folder));
}

std::string folderNormalForm(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

uint32_t createDirectoryPath(const std::string& path, uint32_t mode, uint32_t parentMode) {
  if (onlySlashes(path)) return finish(0);
  uint32_t rc = makeOne(path, mode);
  // Only this error means a missing parent; success and every other failure end here without
  // touching the parents.
  if (rc != platform::kErrorPathNotFound) return finish(rc);
  std::string parent = parentToCreate(path);
  if (parent.empty() || parent == folderNormalForm(path)) return finish(rc);
  // With only "/a" present, "/a/b/c" fails first, the recursion makes "/a/b" with parentMode, and
  // the retry below makes "c" with mode.
  uint32_t prc = createDirectoryPath(parent, parentMode, parentMode);
  // A parent that already exists is no failure: another process may have made it since the first
  // attempt.
  if (prc != 0 && prc != platform::kErrorAlreadyExists) return finish(prc);
  return finish(makeOne(path, mode));
}

std::string canonicalPath(const std::string& path) {
  std::string base = "/";
  if (!platform::isAbsolute(path)) base = platform::resolvedPath(".");
  if (base.empty()) return {};
  // Turns false at the first name that does not resolve; later names are then joined as text. If
  // "/a/l" links to "/b" and "x" is missing, "/a/l/x/../y" goes through "/b", "/b/x" and "/b" to
  // "/b/y".
  bool existing = true;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") continue;
    const std::string next = name == ".." ? platform::parentOf(base) : platform::joinPath(base, name);
    if (existing) {
      const std::string real = platform::resolvedPath(next);
      existing = !real.empty();
      if (existing) {
        base = real;
        continue;
      }
    }
    base = next;
  }
  return base;
}

bool usableFolder(const std::string& folder) {
  if (folder.empty()) return true;
  if (!platform::isAbsolute(folder)) return false;
  // Resolving before the system folders are compared means a link leading into one of them is
  // refused too.
  const std::string real = canonicalPath(folder);
  if (real.empty()) return false;
  for (const char* system : {"/proc", "/sys", "/dev"})
    if (folderHolds(system, real)) return false;
  std::string part = real;
  platform::FileInfo info = platform::statPath(part);
  // Climbs to the nearest existing ancestor: for "/data/new/deep" with only "/data" present it
  // stops at "/data". The test for "/" ends the climb at the root.
  while (!info.exists && part != "/") {
    part = platform::parentOf(part);
    info = platform::statPath(part);
  }
  return info.exists && info.isDir;
}

bool folderHolds(const std::string& folder, const std::string& other) {
  if (folder.empty() || other.empty()) return false;
  if (other == folder || folder == "/") return true;
  // The slash after the prefix keeps "/data" from holding "/database"; the size test comes first
  // so that the index is in range.
  return other.size() > folder.size() && other.compare(0, folder.size(), folder) == 0 &&
         other[folder.size()] == '/';
}

bool hasControlCharacter(std::string_view text) {
  // Without the unsigned cast, UTF-8 bytes from 0x80 up would be negative where char is signed and
  // count as control characters.
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

uint32_t deleteDirectoryTree(const std::string& folder) { return platform::removeTree(folder); }

void deleteFilesInFolder(const std::string& folder, std::string_view keep) {
  if (folder.empty()) return;
  std::vector<platform::DirEntry> entries;
  if (!platform::listDirectory(folder, entries).ok()) return;
  // One file that cannot be removed does not stop the loop; removeOwnFile logs it and the next
  // entry follows.
  for (const auto& e : entries) {
    if (e.info.isDir || e.name == keep) continue;
    std::string file = platform::joinPath(folder, e.name);
    logMessage(file.c_str(), kLogDebug, "Deleting tmp file: %s", file.c_str());
    (void)platform::makeWritable(file);  // the removal that follows reports the failure
    removeOwnFile(file);
  }
}

bool isPlainAbsolutePath(const std::string& path) {
  return platform::staysInsideBase(path, {.absolute = true, .noControlCharacters = true});
}

}  // namespace vorn
