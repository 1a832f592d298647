/*
 * Deletes one file through the platform layer, counting an absent file as success and turning
 * other failures into a logged warning.
 */
#include "engine/foundation/config/own_files.h"

#include "engine/foundation/log/logger.h"
#include "platform/fs/files.h"

namespace vorn {

bool removeOwnFile(const std::string& path) {
  const platform::FileResult removed = platform::removeFileIfPresent(path);
  if (removed.ok()) return true;
  logMessage(path.c_str(), kLogWarning, "Could not remove the file %s", removed.describe().c_str());
  return false;
}

}  // namespace vorn
