// printf-style formatting into a std::string: the one place that sizes the
// text with a first vsnprintf and writes it with a second, so no caller
// keeps a fixed buffer that cuts a long message short.
#pragma once
#include <cstdarg>
#include <string>

namespace vorn {

// The formatted text; empty when the format cannot be applied. ap is used
// once (the caller ends it).
std::string vtextf(const char* format, std::va_list ap);
__attribute__((format(printf, 1, 2))) std::string textf(const char* format, ...);

}  // namespace vorn
