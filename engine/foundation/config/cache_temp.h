// Temporary files in the cache folder: "<folder>/<prefix>_<counter>_<ticks>.tmp"
// with a process-wide counter (lower-case hexadecimal) and the 32-bit
// millisecond tick count.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn {

// The prefixes in use, in the order deleteCacheTempFiles removes them.
inline constexpr const char* kCacheTempPrefixes[] = {"exc_", "aes_", "ntd_", "cmp_", "zlb_", "ese_", "zip_"};

// Creates a new, empty temporary file (mode 0600) and gives its name. The file
// is created exclusively, so a name already taken -- by an earlier run or by
// a link planted there -- is never reused or deleted: the next counter value
// is tried instead. A missing folder is created private (0700).
// 0, or the Windows error of the creation.
[[nodiscard]] uint32_t GetTempInCache(const std::string& folder, std::string& path, const std::string& prefix);

// Is the name exactly one that GetTempInCache makes with this prefix:
// prefix, "_", lower-case hexadecimal, "_", decimal digits, ".tmp"? Anything
// else may be a user's file, even with the prefix and the ending.
bool isCacheTempName(std::string_view name, std::string_view prefix);
// The same for any prefix in use.
bool isCacheTempName(std::string_view name);

// Deletes the entries directly in the folder (files, and links as links)
// whose names are temporary names of the prefix; folders are skipped.
void deleteTempFilesByPrefix(const std::string& folder, const std::string& prefix);
// deleteTempFilesByPrefix for every prefix in use.
void deleteCacheTempFiles(const std::string& folder);

}  // namespace vorn
