// Stand-ins for the parts that the start-up, the status writers and the job
// end call but that are built by other work: the self-upgrade. The portals
// are declared by portal.h. The vault archives, the upgrade
// retrieval and the winsvc status pool are declared by their own headers. Each does nothing that it could be mistaken for having done: a post
// or archive is reported as not made, a pool that does not exist has nothing
// to wait for. When the real function is built, its stand-in is deleted from
// pending_peers.cpp and its declaration here is replaced by the real header.
#pragma once
#include <cstdint>
#include <string>

#include "engine/control/portal.h"
#include "engine/control/status_record.h"
#include "engine/foundation/config/settings.h"
#include "engine/vaults/upgrade_retrieval.h"
#include "engine/vaults/vault_archive.h"
#include "engine/vaults/winsvc_status.h"
#include "platform/result_codes.h"

namespace vorn {

// Result of a stand-in that was asked to do something it cannot do yet
// (ERROR_CALL_NOT_IMPLEMENTED).
constexpr int kNotBuilt = platform::kResultNotBuilt;

// Self-upgrade: 1 when an upgrade was staged, else 0.
int software_upgrade(Settings& settings, int force, std::string* message);

}  // namespace vorn
