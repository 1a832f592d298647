/*
 * Thin wrappers over the system calls that put a link, permission bits or times in place; each
 * returns 0 or passes errno through fail().
 */
#include "platform/file_restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"

namespace platform {

namespace {
uint32_t fail() { return setLastErrorFromErrno(errno); }
}  // namespace

uint32_t makeSymbolicLink(const std::string& target, const std::string& linkPath) {
  return ::symlink(target.c_str(), linkPath.c_str()) == 0 ? 0 : fail();
}

// The mask drops file type bits, so a full st_mode such as 0100644 is applied as 0644.
uint32_t setPermissionBits(const std::string& path, uint32_t mode) {
  return ::fchmodat(AT_FDCWD, path.c_str(), static_cast<mode_t>(mode & 07777), 0) == 0 ? 0 : fail();
}

uint32_t setModifyTime(const std::string& path, int64_t seconds, int64_t nanoseconds) {
  struct timespec times[2];
  // utimensat takes the access time first and the modify time second.
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(nanoseconds);
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}

}  // namespace platform
