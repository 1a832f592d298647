// The merge of one scan into the catalogue: after the scan threads have
// filled ScanFileList, the scan calls mergeFileSelectionsInFSDB once, on the
// main thread. New and changed files get a version row queued for the backup
// (inodeID 0); versions of files the scan no longer sees age away under the
// retention rules.
#pragma once
#include <cstdint>

namespace vorn {

struct Settings;

// Merges ScanFileList into Files. errors grows by one for every failure the
// merge reports; estimatedFiles is the scan's own count, used when the table
// cannot be counted. Returns errors' final value.
uint64_t mergeFileSelectionsInFSDB(Settings& s, uint64_t& errors, uint64_t estimatedFiles);

// The number of files whose versions the last merge aged away.
uint64_t agedVersionCount();

}  // namespace vorn
