// The session log's line for each file a backup run finishes, written in
// batches: the run's thread queues the lines and one opening of the log
// writes up to 97 of them (or up to 32 MiB of newly stored data), under the
// log lock and in the line format of logMessage, stamped with the time by
// the run's clock at which each line was queued. A batch is formatted and
// written on a thread of its own while the run goes on, one batch at a time
// and in order. A file that stored 32 MiB or more of new data is logged on
// its own at once, after the lines queued before it. The queue is the run's
// (Settings::run.report).
#pragma once
#include <cstdint>
#include <string>

#include "engine/foundation/config/settings.h"

namespace vorn {

struct BackupFileLine {
  std::string path;
  uint64_t sourceBytes = 0;
  uint64_t newStoredBytes = 0;  // stored bytes of the file's new blocks
  uint64_t storedBytes = 0;     // stored bytes of all its blocks
  double seconds = 0;
  int64_t ordinal = 0, filesTotal = 0;
  int64_t modifyDate = 0;  // local FILETIME
};

// Queues the line (flushing first when the batch is full). With final set
// the queue is written out and emptied, and the line is not queued. 0, or
// the Windows error of a failed write to the session log: of the batch
// written before the one this call hands over, or with final set of any
// still unreported (a batch is dropped all the same, so that a log that
// cannot be written holds no run up).
[[nodiscard]] uint32_t queueBackupFileLine(const Settings& settings, int level, const BackupFileLine& line, bool final);

// Lines of the run queued and not yet written.
size_t queuedBackupFileLines(const RunState& run);

}  // namespace vorn
