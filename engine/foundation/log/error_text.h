// Texts that explain a Windows error number or a failed file open.
#pragma once
#include <cstdint>
#include <string>

namespace vorn {

// "<operation>(<id>) failed with Microsoft Windows System Error <code>:
// Description:[<text>]" with the system's text for the code; the text is empty
// when the code has no POSIX counterpart.
std::string formatSystemError(uint32_t code, const std::string& operation, int id);

// Logs why opening path for purpose failed (the thread's previous error at
// Debug, then one message chosen by code), leaves code as the thread's last
// error and returns result unchanged.
int logFileOpenError(const std::string& operation, uint32_t code, int result, const std::string& path,
                     const std::string& purpose);

}  // namespace vorn
