/*
 * Ties the selection run's clock to the record's, looked up at each call.
 */
#include "scheduler/service/service_state.h"

namespace vorn::service {

ServiceState::ServiceState() {
  selectionRun.clock.nowUtc = [this] { return clockNowUtc(clock); };
}

}  // namespace vorn::service
