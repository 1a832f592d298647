// Whether this process's account may read (and write) a file: the Linux
// counterpart of an access check of the file's security descriptor against
// the process token.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

// 0 when the account may read path (and also write it, with write), else the
// Windows error (5 access denied, 2 not found, ...). Links are followed: the
// check concerns what the backup would open.
[[nodiscard]] uint32_t checkFileAccess(const std::string& path, bool write);

}  // namespace platform
