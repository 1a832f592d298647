// Which cache folders are the engine's own. Only a folder the engine made
// itself (marked with a file it writes when it creates the folder) or the
// program folder's own cache is emptied after a run; a folder the operator
// named that already existed may hold anyone's files, so only the engine's
// temporary names are ever deleted there.
#pragma once
#include <cstdint>
#include <string>

namespace vorn {

// The marker file's name inside a cache folder the engine made.
inline constexpr const char kCacheMarkerName[] = ".vorn-cache";

// Writes the marker into a folder the engine has just created. 0 or the
// Windows error.
[[nodiscard]] uint32_t markCacheFolderOwn(const std::string& folder);

// Does the folder carry the marker (a plain file, never a link)?
bool cacheFolderIsMarkedOwn(const std::string& folder);

}  // namespace vorn
