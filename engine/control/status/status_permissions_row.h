// The Permissions row of a session: the progress of the "-sel" check.
#pragma once
#include <cstdint>
#include <string>

#include "engine/foundation/config/settings.h"

namespace vorn {

// Inserts the session's Permissions row on the first call, updates it later
// (file name, file number, total files, the session's error count), with the
// Session update; mirrored to the winsvc vaults. unreadable is not stored: the
// row's errors column holds the session's error count. Posts the status record
// (as it stands) when posting is on and the call is forced or falls in another
// ten-second period than the last call; writes the in-memory status.db back
// when forced or every 239th file. 0, or kRetDispatchFailed when the dispatch
// failed.
[[nodiscard]] int status_permissions(const RunState& run, const std::string& fileName, uint64_t fileNumber,
                                     uint64_t totalFiles, uint64_t unreadable, bool force);

// Connects the run's status reports (settings.run.sinks.runStatus) to the
// session writers.
void installRunStatusSink(RunState& run);

}  // namespace vorn
