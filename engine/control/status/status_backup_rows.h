// The Backup table of status.db: the progress row of a backup run and its
// stage percent, each written under the status lock with bound values and
// mirrored as the status record.
//
// Both writers are throttled by the time texts of the session status: a
// progress row is written at most once a second and posted at most once a
// minute unless forced; a stage percent at most once a second, posted once
// every ten seconds.
#pragma once
#include <string>

#include "engine/foundation/config/settings.h"
#include "engine/runs/backup/backup_progress.h"

namespace vorn {

// 0; kRetDispatchFailed when the dispatch failed. Small steps of a file in
// stages other than the transfer ones ("transferring", "writing", "preparing",
// "de-duping", "processing", "dupe linking", "deduped") are not written unless
// forced or the file is at least 1 MiB.
[[nodiscard]] int status_backup(const RunState& run, const BackupProgressRow& row);
// 0; kRetDispatchFailed when the dispatch failed. The percent is held within 0
// to 100.
[[nodiscard]] int status_backup_stage(const RunState& run, const std::string& stage, int percent);

// Installs the writers above (and the Session stage and touch) as the run's
// backup progress writers, and the de-duplication's per-file progress.
void installBackupStatusWriters(RunState& run);

}  // namespace vorn
