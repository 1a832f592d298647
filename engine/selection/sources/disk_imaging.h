// Disk imaging ($WDI), the System State backup ($WSSB) and the System State
// export ($SYSTEMSTATE): sources the engine does not read itself but hands to
// a tool, whose product the scan then backs up like files.
//
// The imaging tool is the command named by INI WDItool ("wbadmin" on PATH
// when unset), run with an argument vector: the destination (INI WDIdest)
// and the extra sources (INI WDIsrc) each reach it as one element, and only
// after they passed the checks below. The tool's exit code is its verdict.
#pragma once
#include <cstdint>

#include "engine/foundation/config/settings.h"

namespace vorn {

// Runs the imaging tool once for the mode of INI doWDI:
//   0 nothing (0); 1 "$WDI" (start backup -allCritical); 2 "$WDI [no
//   allCritical]" (start backup); 3 "$WSSB" (start systemstatebackup);
//   4 and up "$WSSB" keeping doWDI - 3 versions (then delete
//   systemstatebackup -keepVersions); below 0 nothing (-1).
// The destination is an absolute folder that exists or a share
// ("//host/share/..." or "\\host\share\..."), of letters, digits, blanks and
// "_-.+,@:~/\" with no ".." step; each extra source an existing absolute
// folder of the same characters. A refused destination or source turns
// imaging off for the rest of the run (doWDI 0) and gives -1. Otherwise the
// session stage becomes the mode's stage text, the WDI row starts at 0 and
// follows the tool's "(n%)." progress.
// 0 on success; the tool's nonzero exit code; -2 when it could not be run
// or was stopped; platform::Result::Exception when an exception was
// trapped. Every failure adds one
// to the imaging failure count.
[[nodiscard]] int performWindowsImaging(Settings& settings);

// The failures of performWindowsImaging in this run (the backup adds them
// to its error total).
int imagingFailureCount(const RunState& run);

// Fills the per-slot flags: a slot is flagged when it holds a $WDI include
// (types 2, 5, 6) and not a $WDI exclude (types 3, 7); Everyday spreads to
// every slot, Weekdays and Weekend to their INI days, and the day sets roll
// up into their flags. All clear with doWDI 0.
void markWDISelectionDays(Settings& settings);
bool wdiDayFlag(const RunState& run, int day);

// markWDISelectionDays, then whether any of today's slots is flagged: the
// imaging tool runs only on a day whose selections ask for it.
bool imagingWantedToday(Settings& settings);

// The System State export of the oldest servers: this system is never one
// (the selection conversion turns $SYSTEMSTATE into the System Writer), so
// the request is refused with its Error line. 0.
[[nodiscard]] int exportSystemState(Settings& settings, const std::string& target);

}  // namespace vorn
