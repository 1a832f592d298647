// The console's page requests: the settings form and the settings, expert,
// schedule, e-mail, disk image and host pages, the wizard marker and the
// validations that open the console's locked areas, and the console state.
#pragma once
#include "scheduler/console/common/console_call.h"

namespace vorn::console {

ConsoleHandlerSet pageHandlers();

}  // namespace vorn::console
