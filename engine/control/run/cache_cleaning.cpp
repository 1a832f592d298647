#include "engine/control/run/cache_cleaning.h"

#include <string_view>
#include <vector>

#include "engine/foundation/config/cache_owner.h"
#include "engine/foundation/config/cache_temp.h"
#include "engine/foundation/config/paths.h"
#include "engine/foundation/log/logger.h"
#include "platform/fs/files.h"
#include "platform/process/processes.h"

namespace vorn {

namespace {

bool holdsKeptFolder(const SettingsConfig& config, const std::string& cache) {
  for (const std::string* kept : {&config.path, &config.logs, &config.vault, &config.auxiliary}) {
    if (folderHolds(cache, platform::resolvedPath(*kept))) return true;
  }
  return false;
}

// The program folder's own cache, and the stand-in used when the configured
// one cannot be made, are the engine's whoever made them: older versions
// wrote no marker.
bool isProgramCache(const SettingsConfig& config, const std::string& cache) {
  for (const char* name : {"cache", "cache/temp"}) {
    if (platform::resolvedPath(platform::joinPath(config.path, name)) == cache) return true;
  }
  return false;
}

// "<block digest in hex>_<n>.enc": a block's copy for the remote vaults.
bool isBlockCopyName(std::string_view name) {
  constexpr size_t kHexDigits = 64;
  if (name.size() <= kHexDigits + 5 || name.substr(name.size() - 4) != ".enc") return false;
  const std::string_view digits = name.substr(kHexDigits + 1, name.size() - kHexDigits - 5);
  return name.find_first_not_of("0123456789abcdef") == kHexDigits && name[kHexDigits] == '_' &&
         digits.find_first_not_of("0123456789") == std::string_view::npos;
}

// Deletes the files of the engine's own naming directly in the folder; true
// when anything else is left there.
bool deleteEngineFiles(const std::string& folder) {
  std::vector<platform::DirEntry> entries;
  if (!platform::listDirectory(folder, entries).ok()) return false;
  bool othersLeft = false;
  for (const auto& e : entries) {
    const bool engines = !e.info.isDir && (isCacheTempName(e.name) || isBlockCopyName(e.name));
    if (!engines || !platform::removeFile(platform::joinPath(folder, e.name)).ok()) othersLeft = true;
  }
  return othersLeft;
}

}  // namespace

bool cacheFolderMayBeEmptied(const SettingsConfig& config) {
  const std::string cache = platform::resolvedPath(config.cache);
  if (cache.empty()) return true;  // nothing there to delete
  if (holdsKeptFolder(config, cache)) return false;
  return cacheFolderIsMarkedOwn(cache) || isProgramCache(config, cache);
}

void emptyCacheFolder(const SettingsConfig& config) {
  if (config.cache.empty()) return;
  const std::string cache = platform::resolvedPath(config.cache);
  if (cache.empty()) return;
  if (cacheFolderMayBeEmptied(config)) {
    deleteFilesInFolder(cache, kCacheMarkerName);
    return;
  }
  if (!deleteEngineFiles(cache)) return;
  if (holdsKeptFolder(config, cache)) {
    logMessage(nullptr, kLogWarning,
               "The cache folder [%s] holds the program, logs or vault folder; only the engine's temporary files were "
               "removed from it",
               config.cache.c_str());
  } else {
    logMessage(nullptr, kLogWarning,
               "The cache folder [%s] holds files that the engine did not make there; only the engine's temporary "
               "files were removed from it",
               config.cache.c_str());
  }
}

}  // namespace vorn
