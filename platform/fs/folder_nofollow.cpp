#include "platform/fs/folder_nofollow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "platform/errors.h"
#include "platform/fault_seam.h"
#include "platform/fs/file_errors.h"
#include "platform/fs/file_names.h"

namespace platform {

namespace {

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Links followed on one walk at most, as the system itself allows.
constexpr int kLinksPerWalk = 40;

// The names of a path's or a link text's steps, "." and empty ones left out.
// False for a ".." step when dotDotAllowed is not set.
bool splitSteps(std::string_view path, bool dotDotAllowed, std::deque<std::string>& steps) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view step = path.substr(start, end - start);
    if (step == ".." && !dotDotAllowed) return false;
    if (!step.empty() && step != ".") steps.emplace_back(step);
    start = end + 1;
  }
  return true;
}

// May a walk that trusts its users' links follow this one: made by root or
// by this process's user, in a folder that only one of them owns and no
// group or other user may write?
bool trustedLink(int parent, const struct stat& link) {
  const uid_t me = ::geteuid();
  if (link.st_uid != 0 && link.st_uid != me) return false;
  struct stat folder {};
  if (::fstat(parent, &folder) != 0) return false;
  return (folder.st_uid == 0 || folder.st_uid == me) && (folder.st_mode & 022) == 0;
}

struct Walk {
  bool create = false;
  uint32_t mode = 0755;
  LinksOnTheWay links = LinksOnTheWay::kNone;
  int linksLeft = kLinksPerWalk;
};

// The folder a walk stands in: the one it was given, then each it opened.
struct WalkPlace {
  int fd = -1;
  OpenFolder held;  // the folder fd names once the walk has opened one
  void moveTo(OpenFolder next) {
    held = std::move(next);
    fd = held.fd();
  }
};

// One step of a walk that did not open: a link it may follow (its text put
// in front of the steps left, from "/" when it is absolute), or the error.
uint32_t stepFailed(Walk& walk, WalkPlace& at, const std::string& step, int err, std::deque<std::string>& steps) {
  struct stat st {};
  if (sys().fstatat(at.fd, step.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return setLastErrorFromErrno(err);
  if (!S_ISLNK(st.st_mode)) return S_ISDIR(st.st_mode) ? setLastErrorFromErrno(err) : failWith(kErrorDirectory);
  if (walk.links != LinksOnTheWay::kMadeByTrustedUsers || walk.linksLeft-- <= 0 || !trustedLink(at.fd, st))
    return failWith(kErrorCantResolveFilename);
  std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
  const ssize_t n = ::readlinkat(at.fd, step.c_str(), text.data(), text.size());
  if (n <= 0 || static_cast<size_t>(n) >= text.size()) return failWith(kErrorCantResolveFilename);
  text.resize(static_cast<size_t>(n));
  std::deque<std::string> target;
  (void)splitSteps(text, true, target);
  steps.insert(steps.begin(), target.begin(), target.end());
  if (text[0] == '/') {
    at.moveTo(OpenFolder(::open("/", kFolderFlags)));
    if (at.fd < 0) return setLastErrorFromErrno(errno);
  }
  return 0;
}

// Walks the steps from the folder start (not taken over). The folder
// reached (a descriptor of its own), or one not open with error set.
OpenFolder walkSteps(int start, std::deque<std::string> steps, Walk walk, uint32_t& error) {
  WalkPlace at{start, {}};
  error = 0;
  while (!steps.empty()) {
    const std::string step = std::move(steps.front());
    steps.pop_front();
    int fd = ::openat(at.fd, step.c_str(), kFolderFlags);
    if (fd < 0 && errno == ENOENT && walk.create && step != "..") {
      if (sys().mkdirat(at.fd, step.c_str(), walk.mode) != 0 && errno != EEXIST) {
        error = setLastErrorFromErrno(errno);
        return {};
      }
      fd = ::openat(at.fd, step.c_str(), kFolderFlags);
    }
    if (fd >= 0) {
      at.moveTo(OpenFolder(fd));
      continue;
    }
    if ((error = stepFailed(walk, at, step, errno, steps)) != 0) return {};
  }
  if (!at.held.isOpen()) at.moveTo(OpenFolder(::openat(start, ".", kFolderFlags)));
  if (!at.held.isOpen()) error = setLastErrorFromErrno(errno);
  else setLastError(0);
  return std::move(at.held);
}

}  // namespace

OpenFolder openChildFolder(const OpenFolder& parent, const std::string& name, bool create, uint32_t mode,
                           LinksOnTheWay links, uint32_t& error) {
  const std::string bytes = nameBytes(name);
  if (bytes.empty() || bytes == "." || bytes == ".." || bytes.find('/') != std::string::npos) {
    error = failWith(kErrorBadPathName);
    return {};
  }
  return walkSteps(parent.fd(), {bytes}, Walk{create, mode, links}, error);
}

OpenFolder openFolderPath(const std::string& path, bool create, uint32_t mode, LinksOnTheWay links, uint32_t& error) {
  const std::string bytes = nameBytes(path);
  std::deque<std::string> steps;
  if (bytes.empty() || bytes[0] != '/' || !splitSteps(bytes, false, steps)) {
    error = failWith(kErrorBadPathName);
    return {};
  }
  OpenFolder root(::open("/", kFolderFlags));
  if (!root.isOpen()) {
    error = setLastErrorFromErrno(errno);
    return {};
  }
  return walkSteps(root.fd(), std::move(steps), Walk{create, mode, links}, error);
}

uint32_t syncOpenFolder(const OpenFolder& folder) {
  const OwnedFd fd(::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.isOpen()) return setLastErrorFromErrno(errno);
  return sys().fsync(fd.get()) == 0 ? 0 : setLastErrorFromErrno(errno);
}

uint32_t createFolderPathNoFollow(const std::string& path, uint32_t mode) {
  uint32_t error = 0;
  (void)openFolderPath(path, true, mode, LinksOnTheWay::kNone, error);
  return error;
}

int openFolderPathNoFollow(const std::string& path, uint32_t& error) {
  return openFolderPath(path, false, 0, LinksOnTheWay::kNone, error).release();
}

}  // namespace platform
