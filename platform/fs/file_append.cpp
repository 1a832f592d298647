/*
 * Appends bytes to files opened with O_APPEND, which makes the kernel place each write at the
 * current end even when other writers have extended the file. The two free functions open, write
 * and close in one call, while AppendFile keeps its descriptor between appends.
 */
#include "platform/fs/file_append.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/fault_seam.h"
#include "platform/fs/file_names.h"
#include "platform/fs/files.h"
#include "platform/fs/owned_fd.h"

namespace platform {

namespace {

int openForAppend(const std::string& path, uint32_t mode) {
  return sys().open(nameBytes(path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
}

// Returns an errno value, not a Windows error, so callers can combine it with a later close
// failure before translating.
int writeAll(int fd, std::string_view bytes) { return writeWhole(fd, bytes.data(), bytes.size()) ? 0 : errno; }

// Closes now so that a failing close (a full disk on a network share) is seen.
uint32_t finish(OwnedFd& fd, int err) {
  // The earlier error wins; a close failure counts only when all before it succeeded.
  if (fd.close() != 0 && err == 0) err = errno;
  if (err != 0) return setLastErrorFromErrno(err);
  setLastError(kErrorSuccess);
  return kErrorSuccess;
}

}  // namespace

uint32_t appendToFile(const std::string& path, std::string_view bytes, uint32_t mode) {
  OwnedFd fd(openForAppend(path, mode));
  if (!fd.isOpen()) return setLastErrorFromErrno(errno);
  return finish(fd, writeAll(fd.get(), bytes));
}

uint32_t appendIfEmpty(const std::string& path, std::string_view bytes, bool& wrote, uint32_t mode) {
  // Cleared first so that every early return reports that nothing was written.
  wrote = false;
  OwnedFd fd(openForAppend(path, mode));
  if (!fd.isOpen()) return setLastErrorFromErrno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return finish(fd, errno);
  int err = 0;
  if (st.st_size == 0) {
    err = writeAll(fd.get(), bytes);
    // Reflects the write alone; a failing close shows only in the return value.
    wrote = err == 0;
    // Half a header would be taken for a whole one by the next writer.
    if (err != 0 && sys().ftruncate(fd.get(), 0) != 0) {
    }
  }
  return finish(fd, err);
}

uint32_t AppendFile::open(const std::string& path, uint32_t mode) {
  // Any earlier file is let go first, so a failed open leaves the object closed.
  close();
  fd_.reset(openForAppend(path, mode));
  if (!fd_.isOpen()) return setLastErrorFromErrno(errno);
  setLastError(kErrorSuccess);
  return kErrorSuccess;
}

uint32_t AppendFile::append(std::string_view bytes) {
  // Appending without an open file is reported as a bad descriptor.
  if (!fd_.isOpen()) return setLastErrorFromErrno(EBADF);
  const int err = writeAll(fd_.get(), bytes);
  if (err != 0) return setLastErrorFromErrno(err);
  setLastError(kErrorSuccess);
  return kErrorSuccess;
}

void AppendFile::close() { fd_.reset(); }

}  // namespace platform
