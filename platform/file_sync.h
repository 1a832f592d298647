// Durable replacement of a file that another library writes (for example a
// database copy): a temporary name beside the target, a flush of its data,
// then a rename over the target.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

// A fresh name beside path, unique among this host's processes:
// "<path>.tmp-<pid>-<n>".
std::string tempPathBeside(const std::string& path);

// fsync of one file's data and metadata: 0 or the Windows error.
uint32_t syncFile(const std::string& path);

}  // namespace platform
