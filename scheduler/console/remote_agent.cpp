/*
 * Gives the declared start call an empty body: calling it does nothing.
 */
#include "scheduler/console/remote_agent.h"

namespace vorn::console {

void startRemoteManagementAgent(service::ServiceState&) {}

}  // namespace vorn::console
