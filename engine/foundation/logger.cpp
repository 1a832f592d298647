// Interim logger: writes every line to standard error until the session log
// lands.
#include "engine/foundation/logger.h"

#include <cstdarg>
#include <cstdio>

namespace vorn {

void logMessage(const char* context, int level, const char* format, ...) {
  (void)context;
  std::va_list ap;
  va_start(ap, format);
  std::fprintf(stderr, "[%d] ", level);
  std::vfprintf(stderr, format, ap);
  std::fprintf(stderr, "\n");
  va_end(ap);
}

}  // namespace vorn
