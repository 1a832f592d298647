// Catalogues found damaged in the middle of a job are rebuilt in that job:
// the step that met the damage stopped, and runs again on the rebuilt file
// instead of the job ending with a fatal error and leaving the rebuild to the
// next one.
#pragma once
#include "engine/foundation/config/settings.h"

namespace vorn {

// Rebuilds each catalogue of the run (fs.db, the vault databases) that a
// statement found damaged since the last call (reopenDamagedCatalogue),
// with an Error that names it: the job's result counts it. When one was
// rebuilt and reopened, the fatal flag the damage set is cleared so that the
// caller can run the stopped step again; true then.
[[nodiscard]] bool mendDamagedCatalogues(Settings& settings);

}  // namespace vorn
