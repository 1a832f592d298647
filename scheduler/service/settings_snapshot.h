// A private, read-only view of the service's one settings record for a
// thread that works on its own: a console request, an engine launch, a
// remote-management check-in.
#pragma once
#include <memory>

#include "engine/foundation/config/settings.h"
#include "scheduler/service/service_state.h"

namespace vorn::service {

// A copy of every configuration field and every (still enciphered) secret
// of live. The copy holds no database connection: only each handle's path
// and mode come along, so nothing the live record opened can be used, closed
// or freed through a snapshot. The run state starts afresh. The caller holds
// the settings lock while the copy is made.
std::unique_ptr<Settings> cloneSettings(const Settings& live);

// cloneSettings of the service's record, under its settings lock.
std::unique_ptr<Settings> snapshotServiceSettings(ServiceState& state);

}  // namespace vorn::service
