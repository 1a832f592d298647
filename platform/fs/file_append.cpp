#include "platform/fs/file_append.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/fault_seam.h"
#include "platform/fs/file_names.h"

namespace platform {

namespace {

int openForAppend(const std::string& path, uint32_t mode) {
  return sys().open(nameBytes(path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
}

// An open descriptor that is closed on every path.
class AppendFd {
 public:
  AppendFd(const std::string& path, uint32_t mode)
      : fd_(openForAppend(path, mode)) {}
  ~AppendFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  AppendFd(const AppendFd&) = delete;
  AppendFd& operator=(const AppendFd&) = delete;
  int get() const { return fd_; }
  // Closes now so that a failing close (a full disk on a network share) is seen.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = sys().write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ENOSPC;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

uint32_t finish(AppendFd& fd, int err) {
  if (fd.close() != 0 && err == 0) err = errno;
  if (err != 0) return setLastErrorFromErrno(err);
  setLastError(kErrorSuccess);
  return kErrorSuccess;
}

}  // namespace

uint32_t appendToFile(const std::string& path, std::string_view bytes, uint32_t mode) {
  AppendFd fd(path, mode);
  if (fd.get() < 0) return setLastErrorFromErrno(errno);
  return finish(fd, writeAll(fd.get(), bytes));
}

uint32_t appendIfEmpty(const std::string& path, std::string_view bytes, bool& wrote, uint32_t mode) {
  wrote = false;
  AppendFd fd(path, mode);
  if (fd.get() < 0) return setLastErrorFromErrno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return finish(fd, errno);
  int err = 0;
  if (st.st_size == 0) {
    err = writeAll(fd.get(), bytes);
    wrote = err == 0;
    // Half a header would be taken for a whole one by the next writer.
    if (err != 0 && ::ftruncate(fd.get(), 0) != 0) {
    }
  }
  return finish(fd, err);
}

uint32_t AppendFile::open(const std::string& path, uint32_t mode) {
  close();
  fd_ = openForAppend(path, mode);
  if (fd_ < 0) return setLastErrorFromErrno(errno);
  setLastError(kErrorSuccess);
  return kErrorSuccess;
}

uint32_t AppendFile::append(std::string_view bytes) {
  if (fd_ < 0) return setLastErrorFromErrno(EBADF);
  const int err = writeAll(fd_, bytes);
  if (err != 0) return setLastErrorFromErrno(err);
  setLastError(kErrorSuccess);
  return kErrorSuccess;
}

void AppendFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace platform
