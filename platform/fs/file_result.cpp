/*
 * Formats a result as text, leaving sysError out.
 */
#include "platform/fs/file_result.h"

namespace platform {

// A default result gives "[] (error 0)".
std::string FileResult::describe() const { return "[" + path + "] (error " + std::to_string(code) + ")"; }

}  // namespace platform
