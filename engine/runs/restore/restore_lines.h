// The session log's line for each file and link a restore run brings back,
// written in batches: a restore thread queues the line of an item once it is
// in place (written, checked and renamed), stamped with the time it was
// queued, and one opening of the log under the log lock writes up to 97 of
// them, in the order they were queued and in the line format of logMessage.
// Without a session log each line goes through logMessage at once, as it
// always did. The run writes out what is queued before its summary lines.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace vorn {

struct RestoreLines {
  std::mutex lock;     // guards batch and count
  std::mutex writing;  // held while a batch is written: batches keep their order
  std::string batch;   // the queued lines as the session log shows them
  size_t count = 0;
  std::atomic<uint32_t> firstError{0};  // of a batch the log refused (its lines are dropped)
};

// Queues the line of an item that is in place (text: restoreFileLineText's);
// a full batch is written by the caller.
void queueRestoreLine(RestoreLines& lines, int level, std::string_view text);

// Writes out what is queued. 0, or the Windows error of the first batch the
// session log refused.
[[nodiscard]] uint32_t flushRestoreLines(RestoreLines& lines);

}  // namespace vorn
