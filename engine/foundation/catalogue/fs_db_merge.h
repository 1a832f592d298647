// The merge of one scan into the catalogue: after the scan threads have
// filled ScanFileList, the scan calls mergeFileSelectionsInFSDB once, on the
// main thread. New and changed files get a version row queued for the backup
// (inodeID 0); versions of files the scan no longer sees age away under the
// retention rules.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace vorn {

struct Settings;
struct RunState;

// Merges ScanFileList into Files. errors grows by one for every failure the
// merge reports; estimatedFiles is the scan's own count, used when the table
// cannot be counted. Returns errors' final value.
//
// Nothing is aged away (no delete_date set, no version deleted) when the
// scan says it missed part of its selections (run.scanIncomplete), or when
// it found no file at all while the catalogue holds current versions: a
// missing volume must not start the ageing of everything. A file the scan
// sees again loses the delete_date of its current versions, so its history
// starts ageing afresh only when it goes missing again.
uint64_t mergeFileSelectionsInFSDB(Settings& s, uint64_t& errors, uint64_t estimatedFiles);

// The number of files whose versions the last merge aged away.
[[nodiscard]] uint64_t agedVersionCount(const RunState& run);

// The merge's progress goes to the run's sinks (settings.run.sinks.merge,
// run_sinks.h); without them it is dropped.

}  // namespace vorn
