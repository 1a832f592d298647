// The scan of the day's selections into fs.db: the backup calls doSelections
// with dryRun 0 before it stores anything, "-sel" with 1. Its product is the
// content of fs.db: the Files rows with inodeID 0 are the files queued for
// the backup. The outcome is carried by the catalogue, the status rows and
// the run's error count.
#pragma once

namespace vorn {

struct Settings;

void doSelections(Settings& s, int dryRun);

}  // namespace vorn
