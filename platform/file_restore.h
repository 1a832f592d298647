// What a restore sets on the files and links it makes: symbolic links, the
// permission bits and the modify time. None of these follows a final link.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

// Makes a symbolic link at linkPath whose text is target (never resolved
// here). 0, or the Windows error (183 when linkPath exists).
uint32_t makeSymbolicLink(const std::string& target, const std::string& linkPath);
// Sets the permission bits (07777) of a file that is not a link. 0 or the
// Windows error.
uint32_t setPermissionBits(const std::string& path, uint32_t mode);
// Sets the modify time (and the access time to the same instant) of path,
// a link itself when path is one. 0 or the Windows error.
uint32_t setModifyTime(const std::string& path, int64_t seconds, int64_t nanoseconds);

}  // namespace platform
