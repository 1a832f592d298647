/*
 * Multiplies the block count by f_frsize, the unit statvfs counts f_blocks in, rather than by
 * f_bsize.
 */
#include "platform/fs/volume_size.h"

#include <sys/statvfs.h>

#include "platform/fs/file_names.h"

namespace platform {

uint64_t volumeTotalBytes(const std::string& path) {
  struct statvfs v {};
  if (statvfs(nameBytes(path).c_str(), &v) != 0) return 0;
  return static_cast<uint64_t>(v.f_blocks) * static_cast<uint64_t>(v.f_frsize);
}

}  // namespace platform
