// The handlers of the console's own reads: the liveness answer, the service
// status and the settings and key chain reads.
#pragma once
#include "scheduler/console/common/console_call.h"

namespace vorn::console {

ConsoleHandlerSet apiHandlers();

// The rows of apiHandlers, each usable on its own.
bool webserverStatus(ConsoleCall& call);  // vorn_webserver_status
bool jsonService(ConsoleCall& call);      // json_service
bool jsonIni(ConsoleCall& call);          // json_ini
bool jsonBrandComputerInfo(ConsoleCall& call);  // json_brand_computer_info
bool jsonKey(ConsoleCall& call);          // json_key

}  // namespace vorn::console
