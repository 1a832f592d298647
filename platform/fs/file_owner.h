// The mode bits, owner and group a restore gives back to the folders and
// links it makes (a restored file gets them on its descriptor before it
// takes its target's place: file_restore.h). Nothing here follows a
// symbolic link, on the way to the entry or at its end: a link swapped in
// by another user stops the change instead of redirecting it to a file of
// that user's choice.
#pragma once
#include <cstdint>
#include <string>

#include "platform/fs/folder_nofollow.h"

namespace platform {

// What to give an entry: the permission bits (07777) when hasMode, the
// owner and group when hasOwner.
struct FileOwnership {
  bool hasMode = false;
  uint32_t mode = 0;
  bool hasOwner = false;
  uint32_t uid = 0, gid = 0;
};

// Gives the folder (an absolute path) its owner and group first (a change
// of owner clears the setuid and setgid bits), then its mode. 0, or the
// Windows error: 1921 when a step of the path is a symbolic link, 267 when
// it is not a folder, else the failing call's.
[[nodiscard]] uint32_t setFolderOwnership(const std::string& folder, const FileOwnership& ownership);

// The same for an open folder.
[[nodiscard]] uint32_t setOpenFolderOwnership(const OpenFolder& folder, const FileOwnership& ownership);

// Gives the symbolic link itself (an absolute path) its owner and group; a
// link has no mode of its own. 0 when there is nothing to give, or the
// Windows error (1921 when the link's folder is reached through a link).
[[nodiscard]] uint32_t setLinkOwnership(const std::string& link, const FileOwnership& ownership);
// The same for the link name in an open folder.
[[nodiscard]] uint32_t setLinkOwnershipIn(const OpenFolder& folder, const std::string& name,
                                          const FileOwnership& ownership);

}  // namespace platform
