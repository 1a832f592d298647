#include "platform/fs/owned_fd.h"

#include <cerrno>

#include "platform/fault_seam.h"

namespace platform {

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

// errno is kept: the failure of a close nobody looks at must not stand in
// for the one a caller is about to report.
void OwnedFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) {
    const int err = errno;
    (void)sys().close(fd_);
    errno = err;
  }
  fd_ = fd;
}

int OwnedFd::close() {
  const int fd = release();
  return fd < 0 ? 0 : sys().close(fd);
}

}  // namespace platform
