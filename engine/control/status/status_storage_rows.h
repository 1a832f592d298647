// The Storage and Sync tables of status.db: the storage totals of a session
// (one Storage record posted to the web portal per vault) and the progress
// of a synchronisation or long vault listing. Each writer runs under the
// status lock with bound values and is mirrored as the status record.
#pragma once
#include <cstdint>
#include <string>

#include "engine/foundation/config/settings.h"

namespace vorn {

struct StorageRow {
  uint64_t selectedFiles = 0, selectedBytes = 0, restorableFiles = 0, restorableBytes = 0;
  uint64_t sharedFiles = 0, sharedBytes = 0;
  uint64_t backupVaults = 0, storageVaults = 0;
  uint64_t remoteBytes = 0, localBytes = 0;
};

// Inserts the session's Storage row, or with update rewrites it (inserts it
// when the session has none yet, which an UPDATE would not); local_bytes is
// recorded only with INI dolocal. Posts one Storage record per vault (slot 0
// with dolocal, every slot 1 to 7 with a method) whose totals could be read.
// 0; kRetDispatchFailed when the dispatch failed. A portal that refuses a
// record is logged and changes nothing.
[[nodiscard]] int status_storage(const RunState& run, const StorageRow& row, bool update);

// The Sync row: inserted by the first call, updated by the next ones. The
// totals are at least the current figures. 0; kRetDispatchFailed.
[[nodiscard]] int status_sync(const RunState& run, uint64_t block, uint64_t totalBlocks, uint64_t bytes,
                              uint64_t totalBytes, const std::string& operation);

// The Sync row's progress: written when the block moved 97 or more past the
// last written one or the byte percent rose, and then at most once every ten
// seconds (posted at most once a minute); otherwise the session is only
// touched. 0; kRetDispatchFailed.
[[nodiscard]] int status_sync_progress(const RunState& run, uint64_t block, uint64_t bytes);

// Installs the writers above and the session stage and touch as the run's
// storage accounting sink.
void installStorageStatusSink(RunState& run);

}  // namespace vorn
