/*
 * Answers small questions about paths and volumes through the platform layer. The size lookup
 * tests existence first, so a missing file counts as 0 bytes.
 */
#include "engine/foundation/config/file_facts.h"

#include "platform/fs/files.h"

namespace vorn {

bool isDotOrDotDot(std::string_view name) { return name == "." || name == ".."; }

bool fileExists(const std::string& path) { return platform::pathExists(path); }

uint64_t getFileSizeByName(const std::string& path) {
  platform::FileInfo fi = platform::statFollowingLinks(path);
  return fi.exists ? fi.size : 0;
}

uint64_t getDiskFreeBytes(const std::string& folder) { return platform::freeBytes(folder); }

}  // namespace vorn
