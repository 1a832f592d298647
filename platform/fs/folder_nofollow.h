// Creating a folder path from outside without ever passing through a
// symbolic link: each step is opened relative to the folder before it with
// O_NOFOLLOW, so a link placed anywhere on the path (by another user, or
// swapped in while the folders are made) stops the creation instead of
// redirecting it.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

// Creates the absolute path's missing folders, one by one from "/". 0 when
// the folder exists or was made; otherwise the Windows error (also the
// thread's last error): 161 for a path that is not absolute or has a ".."
// step, 1921 when a step of it is a symbolic link, 267 when a step is not a
// folder, or the error of the system call that failed.
[[nodiscard]] uint32_t createFolderPathNoFollow(const std::string& path, uint32_t mode = 0755);

// Opens the absolute path's folder the same way, without creating
// anything, as an O_PATH descriptor (enough to name it to the *at calls;
// only search permission on the steps is needed) that the caller closes.
// The descriptor, or -1 with the error as above in error.
[[nodiscard]] int openFolderPathNoFollow(const std::string& path, uint32_t& error);

}  // namespace platform
