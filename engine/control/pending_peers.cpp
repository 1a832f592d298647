// The stand-ins declared in pending_peers.h. No upgrade code exists yet:
// nothing is fetched, and each call that would have done so says so in the
// debug log.
#include "engine/control/pending_peers.h"

#include "engine/foundation/log/logger.h"

namespace vorn {

namespace {

int notBuilt(const char* what) {
  logMessage(nullptr, kLogDebug, "%s: not available in this build; nothing was done", what);
  return kNotBuilt;
}

}  // namespace

int software_upgrade(Settings& settings, int, std::string*) {
  if (settings.blockupgrade == 0) notBuilt("upgrade check");
  return 0;
}

}  // namespace vorn
