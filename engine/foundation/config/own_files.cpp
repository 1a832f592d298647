#include "engine/foundation/config/own_files.h"

#include "engine/foundation/log/logger.h"
#include "platform/fs/files.h"

namespace vorn {

bool removeOwnFile(const std::string& path) {
  const uint32_t rc = platform::removeFileIfPresent(path);
  if (rc == 0) return true;
  logMessage(path.c_str(), kLogWarning, "Could not remove the file [%s] (error %u)", path.c_str(), rc);
  return false;
}

}  // namespace vorn
