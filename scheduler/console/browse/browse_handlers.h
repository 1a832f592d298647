// The console's browsing requests: the live file system (folder pickers,
// the selection listing, folder creation), the restore catalogues (the
// computers, their trees, files and search), the restore start, and the
// selection requests and trees.
#pragma once
#include "scheduler/console/common/console_call.h"

namespace vorn::console {

ConsoleHandlerSet browseHandlers();

}  // namespace vorn::console
