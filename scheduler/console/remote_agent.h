// Where the console's master thread starts the remote-management agent
// (the check-in with the portal and its commands). The agent runs on a
// thread of its own and must end within a second of the service's stop
// event; until it is in the build, nothing is started.
#pragma once
#include "scheduler/service/service_state.h"

namespace vorn::console {

void startRemoteManagementAgent(service::ServiceState& state);

}  // namespace vorn::console
