/*
 * Marks a cache folder as made by the engine and later tests for that mark. Both functions build
 * the same marker path, so the file one writes is what the other finds.
 */
#include "engine/foundation/config/cache_owner.h"

#include "platform/fs/files.h"

namespace vorn {

uint32_t markCacheFolderOwn(const std::string& folder) {
  const platform::FileResult marked =
      platform::writeFileAtomic(platform::joinPath(folder, kCacheMarkerName),
                                "This folder was created by the backup engine as its cache: every plain file in "
                                "it is deleted after each run.\n",
                                0600);
  return marked.code;
}

bool cacheFolderIsMarkedOwn(const std::string& folder) {
  return platform::statPath(platform::joinPath(folder, kCacheMarkerName)).isRegular;
}

}  // namespace vorn
