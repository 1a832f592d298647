// The end of a job that may have taken a snapshot: the session is closed
// (every copy deleted) and the job ends through finish_job.
#pragma once
#include <cstdint>

#include "engine/foundation/config/settings.h"

namespace vorn {

// Records the stage "releasing VSS snapshot", closes the session and ends the
// job with |errors|. Writers are told of success only when the job had no
// error and was neither interrupted nor fatal. finish_job's result.
[[nodiscard]] int EndVSS(Settings& settings, int64_t errors, bool printReturnCode, bool archiveCatalogue);

}  // namespace vorn
