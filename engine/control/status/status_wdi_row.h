// The WDI row of a session: the progress of the imaging tool.
#pragma once
#include "engine/foundation/config/settings.h"

namespace vorn {

// Nothing when the percent equals the last one written. Otherwise inserts the
// session's WDI row the first time, updates its date and percent later, with
// the Session update; the record goes out as "WDI" with the percent, posted
// when posting is on and mirrored to the winsvc vaults; status.db is saved.
// 0, or kRetDispatchFailed when the dispatch failed.
[[nodiscard]] int status_wdi(const RunState& run, int percent);

// Points the run's imaging progress hooks (run_sinks.h) at the session
// stage, status_wdi and the status database save.
void installImagingStatusSink(RunState& run);

}  // namespace vorn
