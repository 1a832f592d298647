// What standard input is connected to.
#pragma once

namespace platform {

// True when standard input is a terminal (a person types), false for a pipe
// or a file.
bool standardInputIsTerminal();

}  // namespace platform
