// Where the dispatcher finds the handler of a request row: in the handler
// sets of the console's request families, by the row's exact name.
#pragma once
#include <string_view>

#include "scheduler/console/common/console_call.h"

namespace vorn::console {

// The handler of the row, or null when no set has one (the request then
// goes on to the json and static-file steps). The sets are indexed once,
// at the first call.
ConsoleHandler findConsoleHandler(std::string_view row);

}  // namespace vorn::console
