// Stand-ins for the parts that the start-up, the status writers and the job
// end call but that are built by other work: the web and legacy portals
// and the self-upgrade. The vault archives, the upgrade
// retrieval and the winsvc status pool are declared by their own headers. Each does nothing that it could be mistaken for having done: a post
// or archive is reported as not made, a pool that does not exist has nothing
// to wait for. When the real function is built, its stand-in is deleted from
// pending_peers.cpp and its declaration here is replaced by the real header.
#pragma once
#include <cstdint>
#include <string>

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

// Web portal: posts one status record to every portal entry; 0 also when
// nothing was sent. close_post_threads waits for the post pool (and frees it
// with the flag).
int vorn_web_portal_status(Settings& settings, StatusRecord& record, bool force, bool synchronous);
void close_post_threads(bool freePool);

// Legacy portal.
void status_legacy_init(Settings& settings);
int call_sftp_dbase(Settings& settings, int type, const std::string& name, int64_t fileNumber, int64_t totalFiles,
                    int64_t sizeKB, int64_t totalKB, int64_t bytes);
int legacy_portal_final(Settings& settings);

}  // namespace vorn
