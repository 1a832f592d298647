// Appending to files that several writers share (the session log): every
// call opens, appends and closes, so that what was written is in the file
// whatever happens to the process afterwards.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Appends bytes to path (created with mode when missing) and closes it. The
// bytes go out in one write unless the system accepts only part of them.
// Returns 0 or the Windows error (also left in the thread's last error).
uint32_t appendToFile(const std::string& path, std::string_view bytes, uint32_t mode = 0640);

// Like appendToFile, but writes only when the file is empty (just created,
// or left empty by an earlier failure); a file that already holds data is
// kept as it is. wrote tells which happened. Callers that share the file
// hold a lock around this test and write.
uint32_t appendIfEmpty(const std::string& path, std::string_view bytes, bool& wrote, uint32_t mode = 0640);

}  // namespace platform
