/*
 * Empties the cache folder in two steps: the engine's temporary files go first whenever a folder
 * is set, then the remaining files only if that folder neither is nor contains the program, logs,
 * vault or auxiliary folder. The comparison is made on resolved paths, and one match is enough to
 * keep the files.
 */
#include "engine/control/cache_cleaning.h"

#include "engine/foundation/config/cache_temp.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/paths.h"
#include "platform/processes.h"

namespace vorn {

namespace {

// Does the folder equal the other, or hold it at any depth? Both resolved.
bool holds(const std::string& folder, const std::string& other) {
  // An empty path holds nothing and lies in nothing.
  if (folder.empty() || other.empty()) return false;
  if (other == folder || folder == "/") return true;
  // The check for '/' keeps /data/vault from holding /data/vault2.
  return other.size() > folder.size() && other.compare(0, folder.size(), folder) == 0 &&
         other[folder.size()] == '/';
}

}  // namespace

bool cacheFolderMayBeEmptied(const Settings& s) {
  const std::string cache = platform::resolvedPath(s.cache);
  if (cache.empty()) return true;  // nothing there to delete
  for (const std::string* kept : {&s.path, &s.logs, &s.vault, &s.auxiliary}) {
    if (holds(cache, platform::resolvedPath(*kept))) return false;
  }
  return true;
}

void emptyCacheFolder(const Settings& s) {
  if (s.cache.empty()) return;
  deleteCacheTempFiles(s.cache);
  if (cacheFolderMayBeEmptied(s)) {
    deleteFilesInFolder(s.cache);
    return;
  }
  logMessage(nullptr, kLogWarning,
             "The cache folder [%s] holds the program, logs or vault folder; only the engine's temporary files were "
             "removed from it",
             s.cache.c_str());
}

}  // namespace vorn
