// What standard input is connected to.
#pragma once
#include <cstddef>

namespace platform {

// True when standard input is a terminal (a person types), false for a pipe
// or a file.
[[nodiscard]] bool standardInputIsTerminal();

constexpr long kStandardInputStopped = -2;

// Reads what standard input holds, up to size bytes, waiting for it as long
// as no stop signal has come: the byte count, 0 at the end of the input, -1
// when the read failed, kStandardInputStopped once a stop signal came (also
// one that came before the call), so a wait for input always ends at a stop.
[[nodiscard]] long readStandardInput(char* buffer, size_t size);

}  // namespace platform
