// Walking and writing below a folder that another user may change, by
// descriptors: each step is opened relative to the folder before it with
// O_NOFOLLOW, so a link placed anywhere on the path (by another user, or
// swapped in while the walk goes on) stops the walk instead of redirecting
// it, and every entry is then made, linked, renamed or changed relative to
// its folder's descriptor (the *at calls), never by its path again.
#pragma once
#include <cstdint>
#include <string>

#include "platform/fs/owned_fd.h"

namespace platform {

// An open folder (an O_PATH descriptor: it names the folder to the *at
// calls and needs only search permission on the way), closed with the
// object. It stays the same folder whatever happens to its path.
class OpenFolder {
 public:
  OpenFolder() = default;
  explicit OpenFolder(int fd) : fd_(fd) {}
  int fd() const { return fd_.get(); }
  bool isOpen() const { return fd_.isOpen(); }
  // Hands the descriptor to the caller, who closes it.
  int release() { return fd_.release(); }

 private:
  OwnedFd fd_;
};

// Which symbolic links a walk follows.
enum class LinksOnTheWay {
  kNone,  // none: a link stops the walk (below a destination)
  // Only one that root or this process's user made, in a folder that only
  // they may change (no other user could have put it there or swapped it):
  // the links a system's own folders have (/var/run, merged /usr).
  kMadeByTrustedUsers,
};

// Opens the child folder name (one name: no '/', not "." or "..") of the
// open folder parent; with create, makes it first (mode) when missing. The
// folder, or one that is not open with error set (also the thread's last
// error): 1921 when the name is a link the walk may not follow, 267 when it
// is not a folder, 161 for a name that is not one plain name, else the
// system call's.
[[nodiscard]] OpenFolder openChildFolder(const OpenFolder& parent, const std::string& name, bool create, uint32_t mode,
                                         LinksOnTheWay links, uint32_t& error);

// Opens the absolute path's folder step by step from "/" the same way,
// making the missing steps with mode when create is set. Errors as above;
// 161 also for a path that is not absolute or has a ".." step.
[[nodiscard]] OpenFolder openFolderPath(const std::string& path, bool create, uint32_t mode, LinksOnTheWay links,
                                        uint32_t& error);

// Flushes the open folder's entries to disk. 0 or the Windows error.
[[nodiscard]] uint32_t syncOpenFolder(const OpenFolder& folder);

// Creates the absolute path's missing folders, one by one from "/",
// following no link. 0 when the folder exists or was made; otherwise the
// Windows error (also the thread's last error) as above.
[[nodiscard]] uint32_t createFolderPathNoFollow(const std::string& path, uint32_t mode = 0755);

// Opens the absolute path's folder the same way, without creating
// anything, as an O_PATH descriptor that the caller closes. The
// descriptor, or -1 with the error as above in error.
[[nodiscard]] int openFolderPathNoFollow(const std::string& path, uint32_t& error);

}  // namespace platform
