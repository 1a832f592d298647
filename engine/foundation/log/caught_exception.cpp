#include "engine/foundation/log/caught_exception.h"

#include <exception>

#include "engine/foundation/log/logger.h"

namespace vorn {

std::string caughtExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

void logCaughtException(const char* where, bool toMessageSink) noexcept {
  try {
    logMessage(nullptr, toMessageSink ? kLogError : -kLogError, "TRAP in %s: %s", where,
               caughtExceptionText().c_str());
  } catch (...) {
    // Out of memory for the line: the handler's own result still stands.
  }
}

}  // namespace vorn
