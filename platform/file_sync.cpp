/*
 * Supplies the name and flush steps for replacing a file through a temporary copy.
 */
#include "platform/file_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "platform/errors.h"
#include "platform/fault_seam.h"

namespace platform {

namespace {
std::atomic<uint64_t> g_tempCounter{0};
}

// The pid separates processes, the counter separates calls within one.
std::string tempPathBeside(const std::string& path) {
  return path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++g_tempCounter);
}

uint32_t syncFile(const std::string& path) {
  int fd = sys().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return setLastErrorFromErrno(errno);
  // errno is translated before close, which could overwrite it.
  uint32_t rc = sys().fsync(fd) == 0 ? 0 : setLastErrorFromErrno(errno);
  ::close(fd);
  return rc;
}

}  // namespace platform
