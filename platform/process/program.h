// Where the running program lives and what it is called.
#pragma once
#include <string>

namespace platform {

// Full path of the running executable (from /proc/self/exe), as it was when
// first asked: a later rename of the file does not change it.
[[nodiscard]] std::string programPath();
// The folder that holds the executable, without a trailing slash.
[[nodiscard]] std::string programFolder();
// The executable's name cut at its first '.' and at its first '_': the
// engine "vorn" and the service "vorn_scheduler" share the base name "vorn".
[[nodiscard]] std::string baseNameOf(const std::string& executablePath);
[[nodiscard]] std::string programBaseName();
// The current working directory, or "." when it cannot be read.
[[nodiscard]] std::string currentDirectory();

// Tests and the service point the engine at another program folder with
// VORN_PROGRAM_FOLDER; empty when not set.
[[nodiscard]] std::string programFolderOverride();

}  // namespace platform
