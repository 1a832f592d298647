// The read-only consistency report of "-checkDBs": the counts of fs.db and
// of every vault database in use, rows with impossible identifiers, mixed
// block maps (a Warning line for each content, with its vault), whether
// each vault database agrees with fs.db and within itself, and whether the
// vault databases agree with each other. Nothing is changed; a damaged
// database is mended by the rebuild or by self-healing.
//
// Vault databases checked, in slot order: slot 0 when INI `dolocal` is set;
// slot s (1 to 7) when its `rindices` bit and its backup-vault flag are set.
#pragma once
#include "engine/foundation/config/settings.h"

namespace vorn {

// Writes the report to the session log. The number of problems it wrote
// (each "!" line, each cross-check "FAIL" line): 0 only when every check ran
// and passed. A check whose query failed is reported as skipped and counted,
// never passed on counts it could not read. -707 when an exception was
// trapped.
[[nodiscard]] int checkDBs(Settings& settings);

}  // namespace vorn
