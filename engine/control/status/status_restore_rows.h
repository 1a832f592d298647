// The Restore progress rows of a session: the restore run's figures
// (status_restore) and its stage with a percent (status_restore_stage), each
// written to status.db with bound values, posted as the "Connection" status
// record and mirrored to the winsvc vaults through status_dispatch, under
// the status lock.
//
// status_restore writes at most once a second, and posts and mirrors at
// most once a minute; a call outside the stage "transferring" about less
// than 1 MiB writes nothing unless forced. status_restore_stage writes at
// most once a second and posts at most once every ten seconds.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/foundation/config/settings.h"

namespace vorn {

// The figures of one status_restore call. sourceBytes of all ones means not
// known.
struct RestoreFigures {
  uint64_t totalFiles = 0, totalBytes = 0, filesDone = 0, bytesDone = 0;
  std::string_view itemName;
  uint64_t itemSize = 0, itemDone = 0, sourceBytes = UINT64_MAX, transferSize = 0;
};

// 0, or kRetDispatchFailed when the dispatch failed.
[[nodiscard]] int status_restore(const RunState& run, std::string_view stage, const RestoreFigures& figures,
                                 bool force);
[[nodiscard]] int status_restore_stage(const RunState& run, std::string_view stage, int percent);

// Routes the restore run's progress (version_fetch.h) to status_restore.
void installRestoreProgressRows(RunState& run);

}  // namespace vorn
