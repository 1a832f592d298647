// Retention: after a backup, old versions are aged away by the INI rules
// `retention` (days) and `versions` (a count), the sessions older than the
// retention period leave status.db, and every vault loses the block maps and
// blocks that no remaining version uses.
#pragma once
#include <cstdint>
#include <functional>

#include "engine/foundation/config/settings.h"

namespace vorn {

// Results besides 0 (the codes of different steps overlap; the log tells
// them apart): -1 to -3 the by-date step, -4 to -6 the by-version step, -5 to
// -15 the status.db prune, -7 to -11 the roll-up of a vault, -707 a trapped
// fault; a positive number counts the block objects that could not be
// deleted (each is named in the log and stays, unreferenced, until a
// clean-up removes it).
[[nodiscard]] int apply_retention(Settings& settings);

}  // namespace vorn
