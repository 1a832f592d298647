// Small facts about files and volumes.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn {

bool isDotOrDotDot(std::string_view name);
// The path names something (a dangling link counts: it can be listed and removed).
bool fileExists(const std::string& path);
// The size of what the path names (through a link); 0 when it does not exist.
uint64_t getFileSizeByName(const std::string& path);
// Bytes free to the caller on the folder's volume; 0 when that cannot be read.
uint64_t getDiskFreeBytes(const std::string& folder);

}  // namespace vorn
