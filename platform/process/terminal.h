// Reading a secret from the person at the console.
#pragma once
#include <string>

namespace platform {

// One line from standard input, without its line end (LF or CR LF). When
// standard input is a terminal, the prompt goes to standard error and the
// terminal's echo is off while the line is typed, so the secret never shows;
// otherwise (a pipe, a file) the line is read as it comes, without a prompt.
// False when nothing could be read (end of input before any character, or a
// read error); line is then empty.
[[nodiscard]] bool readSecretLine(const std::string& prompt, std::string& line);

}  // namespace platform
