// The run's portal writers' record: made by the first portal call of the
// run, on whichever thread makes it, and kept by the run's settings record;
// the post jobs hold it too while they run.
#include <memory>
#include <mutex>

#include "engine/control/portal/portal_internal.h"

namespace vorn {

PortalWriters& portalWriters(Settings& settings) {
  std::call_once(settings.run.portalMade, [&settings] { settings.run.portal = std::make_shared<PortalWriters>(); });
  return *settings.run.portal;
}

std::shared_ptr<PortalWriters> sharedPortalWriters(Settings& settings) {
  portalWriters(settings);
  return settings.run.portal;
}

}  // namespace vorn
