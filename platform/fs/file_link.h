// A second name for an existing file, and the text of a symbolic link.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

// Gives the file at `existing` the extra name `newPath` (a hard link; both
// must lie on one volume). The file's bytes are not copied and stay reachable
// under both names. 0, or the Windows error (183 when newPath exists, 2 when
// existing is missing).
[[nodiscard]] uint32_t linkPath(const std::string& existing, const std::string& newPath);

// The text of the symbolic link at path (never resolved), as text
// (file_names.h): 0, or the Windows error with target empty.
[[nodiscard]] uint32_t readSymbolicLink(const std::string& path, std::string& target);

}  // namespace platform
