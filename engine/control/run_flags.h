// Process-wide flags of one engine run, set by the start-up from the command
// line and the settings and read by the parts of the run. The size of the
// vault throughput test file, throughput_test_mib, lives with the vaults
// (engine/vaults/vault_slots.h), and iniImportRun with readINI
// (engine/foundation/config/read_ini.h).
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

namespace vorn {

// The operation uses the catalogues and vaults (verify the databases, test
// the vaults); cleared again when no vault can be used.
extern std::atomic<bool> needsVaults;
// A non-quiet run passed the instance and CA bundle checks: the portal
// writers may post.
extern std::atomic<bool> portal_ready;
// The run is a backup ("-upload").
extern std::atomic<bool> backupRun;
// Event-log category of the job: 5 backup or selection test, 6 restore, 0
// other. Kept in step with the logger's category (setJobEventCategory).
extern std::atomic<uint16_t> jobEventCategory;
// Upload limit in KB/s per transfer thread (INI maxupspeed; the blackout
// windows change it during a backup).
extern std::atomic<int32_t> uploadThrottle;
// The argument of "-upload": non-zero queues every selected file again.
extern std::atomic<int32_t> forceFullBackup;
// The self-upgrade replaced the scheduling service's program.
extern std::atomic<bool> schedulerReplaced;

// The operation's label for the web portal ("Other" unless the operation
// names one). Written by the start-up on the main thread before any worker
// starts; read-only afterwards.
const std::string& jobLabel();
void setJobLabel(const std::string& label);

void setJobEventCategory(uint16_t category);

}  // namespace vorn
