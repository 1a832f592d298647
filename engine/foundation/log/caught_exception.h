// What a catch-all handler caught, in words: a `catch (...)` that turns an
// unexpected exception into a result names it in the log, so the run's
// failure says what went wrong and where.
#pragma once
#include <string>

namespace vorn {

// The exception being handled: its what() for a standard exception, else
// "an exception of unknown type". Call only inside a catch block.
std::string caughtExceptionText();

// Logs the exception being handled at Error: "TRAP in <where>: <text>".
// toMessageSink false keeps the line out of the message sink, for code that
// the sink itself may be using (the catalogue's databases). Never throws, so
// the handler goes on as it would without the line. Call only inside a catch
// block.
void logCaughtException(const char* where, bool toMessageSink = true) noexcept;

}  // namespace vorn
