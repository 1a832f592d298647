/*
 * Formats in two passes, the first only to learn the length.
 */
#include "engine/foundation/text/printf_text.h"

#include <cstdio>

namespace vorn {

std::string vtextf(const char* format, std::va_list ap) {
  std::va_list copy;
  // vsnprintf uses up its argument list, so the measuring pass gets a copy and ap stays fresh for
  // the writing pass.
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  // The extra byte takes vsnprintf's NUL and is cut off again below.
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, ap);
  text.resize(static_cast<size_t>(n));
  return text;
}

std::string textf(const char* format, ...) {
  std::va_list ap;
  va_start(ap, format);
  std::string text = vtextf(format, ap);
  va_end(ap);
  return text;
}

}  // namespace vorn
