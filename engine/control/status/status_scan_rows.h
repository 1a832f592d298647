// The scan's progress rows in status.db: the Scan row (which selection of
// how many, entries handled) and one Selections row per selection walked or
// filter applied. Like every status writer they take the status lock, bind
// their values, append the Session update and go through status_dispatch;
// without an open session they write nothing and return 0.
#pragma once
#include <cstdint>
#include <string>

#include "engine/foundation/config/settings.h"

namespace vorn {

// The Scan row for selection number of count (types 2, 3 and 4 only; other
// types return 0 at once), with the handled-entry count. INSERT the first time
// in the run, UPDATE after. 0, or kRetDispatchFailed when the dispatch
// failed.
[[nodiscard]] int status_scan(const RunState& run, uint64_t number, uint64_t count, int type, const std::string& name);

// Counts one handled entry (unless writeNow) and writes the count when
// writeNow is set or the ten-second period changed since the last write;
// posts at most once a minute. 0, or kRetDispatchFailed.
[[nodiscard]] int status_scan_processed(const RunState& run, bool writeNow);
// The handled-entry count starts again at 0.
void status_scan_processed_restart(const RunState& run);
uint64_t status_scan_processed_count(const RunState& run);

// The Selections row of one selection (types 2, 3 and 4; other types are
// logged at level Debug and not stored). The source label follows the
// origin: "Selection" for a path, empty for a link target ('@'),
// "Selection: $VSS:\..." for a writer, "Registry: ..." otherwise. 0, or
// kRetDispatchFailed.
[[nodiscard]] int status_selection(const RunState& run, uint64_t number, int type, const std::string& source,
                                   const std::string& selection, int recursive);

// Points the run's scan progress hooks (settings.run.sinks.scan) at these
// writers and the session stage.
void installScanStatusSink(RunState& run);

}  // namespace vorn
