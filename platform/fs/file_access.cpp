#include "platform/fs/file_access.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/fs/file_names.h"

namespace platform {

uint32_t checkFileAccess(const std::string& path, bool write) {
  // The effective ids decide, as they do for the open that the backup makes.
  if (faccessat(AT_FDCWD, nameBytes(path).c_str(), write ? R_OK | W_OK : R_OK, AT_EACCESS) == 0) return kErrorSuccess;
  return winErrorFromErrno(errno);
}

}  // namespace platform
