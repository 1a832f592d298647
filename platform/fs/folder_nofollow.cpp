#include "platform/fs/folder_nofollow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/errors.h"
#include "platform/fs/file_names.h"

namespace platform {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool splitSteps(const std::string& path, std::vector<std::string>& steps) {
  if (path.empty() || path[0] != '/') return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string step = path.substr(start, end - start);
    if (step == "..") return false;
    if (!step.empty() && step != ".") steps.push_back(step);
    start = end + 1;
  }
  return true;
}

uint32_t fail(uint32_t code) {
  setLastError(code);
  return code;
}

// Why openat of a step failed: a link, something other than a folder, or
// the system's own error.
uint32_t openFailure(int parent, const std::string& step, int err) {
  struct stat st{};
  if (::fstatat(parent, step.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return fail(kErrorCantResolveFilename);
    if (!S_ISDIR(st.st_mode)) return fail(kErrorDirectory);
  }
  return setLastErrorFromErrno(err);
}

}  // namespace

uint32_t createFolderPathNoFollow(const std::string& path, uint32_t mode) {
  std::vector<std::string> steps;
  if (!splitSteps(nameBytes(path), steps)) return fail(kErrorBadPathName);
  Fd current;
  current.fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (current.fd < 0) return setLastErrorFromErrno(errno);
  for (const std::string& step : steps) {
    if (::mkdirat(current.fd, step.c_str(), mode) != 0 && errno != EEXIST) return setLastErrorFromErrno(errno);
    Fd next;
    next.fd = ::openat(current.fd, step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next.fd < 0) return openFailure(current.fd, step, errno);
    std::swap(current.fd, next.fd);
  }
  setLastError(0);
  return 0;
}

int openFolderPathNoFollow(const std::string& path, uint32_t& error) {
  std::vector<std::string> steps;
  if (!splitSteps(nameBytes(path), steps)) {
    error = fail(kErrorBadPathName);
    return -1;
  }
  Fd current;
  current.fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (current.fd < 0) {
    error = setLastErrorFromErrno(errno);
    return -1;
  }
  for (const std::string& step : steps) {
    Fd next;
    next.fd = ::openat(current.fd, step.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next.fd < 0) {
      error = openFailure(current.fd, step, errno);
      return -1;
    }
    std::swap(current.fd, next.fd);
  }
  error = 0;
  const int fd = current.fd;
  current.fd = -1;
  return fd;
}

}  // namespace platform
