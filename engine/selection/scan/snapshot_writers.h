// Writer components during the scan: a selection "$VSS:\<writer>" becomes the
// writer's file patterns, each walked like a folder selection and
// tagged with the writer's id in fs.db.
#pragma once
#include <cstdint>
#include <string>

#include "engine/foundation/config/settings.h"
#include "engine/selection/scan/scan_walk.h"

namespace vorn {

// Walks the files of every writer of the session named writer (whole name,
// any case). A name that no writer of the session has is one Error and one
// error of the walk. A count that the caller does not use.
int convertVSSSelection(Settings& settings, ScanShared& scan, const std::string& writer, ScanCounters& counters);

// One file pattern walked as an include ('+') or an exclusion ('-').
// The path (environment variables expanded) must be absolute and must not
// leave it by "..": a writer description is a file from outside.
uint64_t scanVSSWriterFileSpec(Settings& settings, ScanShared& scan, const std::string& path,
                               const std::string& filespec, bool recursive, bool exclusion, int64_t vssID,
                               ScanCounters& counters);

}  // namespace vorn
