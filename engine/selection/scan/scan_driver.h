// The scan of the day's selections into fs.db: the backup calls doSelections
// with dryRun 0 before it stores anything, "-sel" with 1. Its product is the
// content of fs.db: the Files rows with inodeID 0 are the files queued for
// the backup. The outcome is carried by the catalogue, the status rows and
// the run's error count.
//
// The includes of today's lists are walked on up to sixteen scan threads
// (fewer on small machines; none with INI threads 0), then merged into Files;
// the excludes are walked the same way, then the pattern filters and the
// do-not-compress patterns apply. A list is read only up to the count it had
// when its turn began, through copies taken under the selections lock: the
// scan threads append link targets to it meanwhile.
//
// When an include could not be resolved or listed, or the scan was stopped,
// the run's scanIncomplete is set (it is cleared when a scan begins): the
// merge then ages nothing away. A stop skips the merge, the excludes and the
// filters, and leaves ScanFileList for the next run to empty.
#pragma once
#include <cstdint>

namespace vorn {

struct Settings;
struct LargeFileSink;

// largeFiles, when given, hears of the large files the include walks add
// (scan_walk.h); a dry run tells it nothing.
void doSelections(Settings& s, int dryRun, const LargeFileSink* largeFiles = nullptr);

// The last scan's totals: errors met (the resolution failures are counted
// by the selection errors, model/selection_list.h) and entries handled.
uint64_t lastScanErrorCount(const Settings& s);
uint64_t lastScanFileCount(const Settings& s);

// Scan threads are used unless the run's selection state says otherwise
// (scanThreadsAllowed, cleared by the vault validation) or INI threads is 0;
// the run's scanThreadStarter, when set, starts them (tests make it refuse).

// Scan threads for this many processors: 3 per processor and one more, at
// most 16.
int scanThreadCount(unsigned processors);

}  // namespace vorn
