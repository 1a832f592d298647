#include "platform/fs/file_owner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/fs/file_names.h"
#include "platform/fs/folder_nofollow.h"

namespace platform {

namespace {

// An O_PATH descriptor of a folder reached without links; closed at the end.
struct FolderFd {
  explicit FolderFd(const std::string& path) { fd = openFolderPathNoFollow(path, error); }
  ~FolderFd() {
    if (fd >= 0) ::close(fd);
  }
  FolderFd(const FolderFd&) = delete;
  FolderFd& operator=(const FolderFd&) = delete;
  int fd = -1;
  uint32_t error = 0;
};

uint32_t fail() { return setLastErrorFromErrno(errno); }

}  // namespace

uint32_t setFolderOwnership(const std::string& folder, const FileOwnership& ownership) {
  if (!ownership.hasMode && !ownership.hasOwner) return 0;
  const FolderFd f(folder);
  if (f.fd < 0) return f.error;
  if (ownership.hasOwner && ::fchownat(f.fd, "", ownership.uid, ownership.gid, AT_EMPTY_PATH) != 0) return fail();
  // The descriptor names the folder itself: its /proc name leads to it and
  // to nothing else, whatever happens to its path meanwhile.
  const std::string self = "/proc/self/fd/" + std::to_string(f.fd);
  if (ownership.hasMode && ::chmod(self.c_str(), static_cast<mode_t>(ownership.mode & 07777)) != 0) return fail();
  return 0;
}

uint32_t setLinkOwnership(const std::string& link, const FileOwnership& ownership) {
  if (!ownership.hasOwner) return 0;
  const size_t cut = link.find_last_of('/');
  if (cut == std::string::npos || cut + 1 == link.size()) return setLastErrorFromErrno(EINVAL);
  const FolderFd f(cut == 0 ? "/" : link.substr(0, cut));
  if (f.fd < 0) return f.error;
  const std::string name = nameBytes(link.substr(cut + 1));
  return ::fchownat(f.fd, name.c_str(), ownership.uid, ownership.gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}

}  // namespace platform
