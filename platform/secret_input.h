// A secret typed by the person at the console (or piped in), so that it never
// has to appear on a command line, where every local user can read it.
#pragma once
#include <string>

namespace platform {

// One line of standard input without its line end (LF or CR LF). On a
// terminal the prompt goes to standard error and echo is off while the line
// is typed; from a pipe or file the line is read as it comes, without a
// prompt. False when nothing could be read (end of input first, or an error).
bool readSecretInput(const std::string& prompt, std::string& line);

}  // namespace platform
