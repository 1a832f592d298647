/*
 * Judges a restore's destination and answers with the reason for refusing it, or an empty text.
 * Tests of the spelling come first, then those that consult the file system; the first failing
 * test gives the reason.
 */
#include "engine/foundation/config/restore_destinations.h"

#include "engine/foundation/config/paths.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

// The system's own virtual folders: a restore there writes into the kernel.
constexpr const char* kSystemFolders[] = {"/proc", "/sys", "/dev"};

// The longest part of the path that exists.
std::string existingPart(std::string path) {
  while (path.size() > 1 && !platform::pathExists(path)) path = platform::parentOf(path);
  // With only /srv present, "/srv/new/a" gives "/srv"; the size test ends the climb at "/".
  return path;
}

}  // namespace

std::string restoreDestinationRefusal(const SettingsConfig& config, const std::string& destination,
                                      OriginalPaths originals) {
  if (destination.empty())
    return originals == OriginalPaths::kAllowed ? "" : "no destination folder is named";
  if (!isPlainAbsolutePath(destination))
    return "the destination is not an absolute path without \"..\" steps and control characters";
  const std::string folder = folderNormalForm(destination);
  const std::string target = canonicalPath(folder);
  if (target.empty() || target == "/") return "the destination is the root folder";
  // Both spellings are tested because links lead either way: /proc/self/cwd resolves outside
  // /proc, while a link elsewhere may resolve into it.
  for (const char* system : kSystemFolders)
    if (folderHolds(system, target) || folderHolds(system, folder))
      return std::string("the destination is in the system's folder ") + system;
  if (!platform::statFollowingLinks(existingPart(folder)).isDir) return "the destination is not a folder";
  // With the vault at /data/vault, both /data/vault/x and /data are refused.
  if (!config.vault.empty()) {
    const std::string vault = canonicalPath(config.vault);
    if (folderHolds(vault, target) || folderHolds(target, vault))
      return "the destination is inside the local vault folder or holds it";
  }
  return "";
}

}  // namespace vorn
