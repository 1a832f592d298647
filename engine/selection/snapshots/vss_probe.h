// "-plugins": the inventory vss.db that the console's selection tree reads:
// the volumes, the network shares (none on this system) and every writer
// component with the file patterns it names, gathered by a probe
// session that copies no volume.
#pragma once
#include <string>

#include "engine/foundation/config/settings.h"

namespace vorn {

// Results of probePlugins.
constexpr int kProbeNoDatabase = 1;   // the in-memory database could not be opened
constexpr int kProbeFailed = 2;       // the probe session failed; vss.db left as it was
constexpr int kProbeNotSaved = 0;     // the probe completed but vss.db could not be written
constexpr int kProbeSaved = 3;        // vss.db was replaced by the new inventory

// Builds the inventory and, when the probe completed, replaces
// <folder>/vss.db whole (temporary file, flush, rename), so that a reader
// never finds it missing or half written. An empty folder is "vss" below the
// current folder. Every value goes into its statement as a bound parameter.
[[nodiscard]] int probePlugins(Settings& settings, const std::string& folder, bool detail, int mode);

}  // namespace vorn
