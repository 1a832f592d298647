/*
 * Sets owner, group and mode on folders, and owner and group on symbolic links. The calls that
 * take a path open the folder without following links, then hand the descriptor to the calls for
 * an open folder, which make the change. Where a path call has nothing to give, it returns 0
 * before opening anything.
 */
#include "platform/fs/file_owner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/fault_seam.h"
#include "platform/fs/file_errors.h"
#include "platform/fs/file_names.h"
#include "platform/fs/folder_nofollow.h"

namespace platform {

uint32_t setOpenFolderOwnership(const OpenFolder& folder, const FileOwnership& ownership) {
  if (ownership.hasOwner && ::fchownat(folder.fd(), "", ownership.uid, ownership.gid, AT_EMPTY_PATH) != 0)
    return fail();
  // The descriptor names the folder itself: its /proc name leads to it and
  // to nothing else, whatever happens to its path meanwhile.
  const std::string self = "/proc/self/fd/" + std::to_string(folder.fd());
  // A failure here leaves the new owner and group in place; they are not put back.
  if (ownership.hasMode && sys().fchmodat(AT_FDCWD, self.c_str(), static_cast<mode_t>(ownership.mode & 07777), 0) != 0)
    return fail();
  return 0;
}

uint32_t setFolderOwnership(const std::string& folder, const FileOwnership& ownership) {
  if (!ownership.hasMode && !ownership.hasOwner) return 0;
  uint32_t error = 0;
  const OpenFolder f = openFolderPath(folder, false, 0, LinksOnTheWay::kNone, error);
  return f.isOpen() ? setOpenFolderOwnership(f, ownership) : error;
}

uint32_t setLinkOwnershipIn(const OpenFolder& folder, const std::string& name, const FileOwnership& ownership) {
  if (!ownership.hasOwner) return 0;
  const std::string bytes = nameBytes(name);
  return ::fchownat(folder.fd(), bytes.c_str(), ownership.uid, ownership.gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}

uint32_t setLinkOwnership(const std::string& link, const FileOwnership& ownership) {
  if (!ownership.hasOwner) return 0;
  const size_t cut = link.find_last_of('/');
  // The link needs both a folder and a name: "b" and "/a/" are refused as EINVAL.
  if (cut == std::string::npos || cut + 1 == link.size()) return setLastErrorFromErrno(EINVAL);
  uint32_t error = 0;
  // "/a/b" is cut at 2 into "/a" and "b". For "/b" the cut is 0 and the part before it is empty,
  // so the root is named outright.
  const OpenFolder f = openFolderPath(cut == 0 ? "/" : link.substr(0, cut), false, 0, LinksOnTheWay::kNone, error);
  return f.isOpen() ? setLinkOwnershipIn(f, link.substr(cut + 1), ownership) : error;
}

}  // namespace platform
