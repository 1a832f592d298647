/*
 * Makes a hard link, a second name for the same file, and returns the translated errno on failure.
 */
#include "platform/file_link.h"

#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"

namespace platform {

uint32_t linkPath(const std::string& existing, const std::string& newPath) {
  if (::link(existing.c_str(), newPath.c_str()) == 0) return 0;
  return setLastErrorFromErrno(errno);
}

}  // namespace platform
