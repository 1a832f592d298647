// The trace lines that the dispatcher writes around a row's handler while
// the INI's debug switch is on.
#pragma once
#include <string_view>

namespace vorn::console {

struct RowTrace {
  const char* row;
  const char* before;
  const char* after;  // null: none
};

// The row's trace lines, or null for a row that writes none.
const RowTrace* rowTrace(std::string_view row);

}  // namespace vorn::console
