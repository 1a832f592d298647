// The size of a volume, for the inventory of volumes.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

// Total bytes of the file system that holds the path; 0 when it cannot be
// read.
[[nodiscard]] uint64_t volumeTotalBytes(const std::string& path);

}  // namespace platform
