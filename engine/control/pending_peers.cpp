// The stand-ins declared in pending_peers.h. No portal or upgrade
// code exists yet: nothing is posted or sent, and each call that would have
// done so says so in the debug log.
#include "engine/control/pending_peers.h"

#include "engine/foundation/log/logger.h"

namespace vorn {

namespace {

bool anyPortalEntry(const Settings& settings) {
  for (uint16_t proto : settings.portalProtocol)
    if (proto != 0) return true;
  return false;
}

int notBuilt(const char* what) {
  logMessage(nullptr, kLogDebug, "%s: not available in this build; nothing was done", what);
  return kNotBuilt;
}

}  // namespace

int vorn_web_portal_status(Settings& settings, StatusRecord&, bool, bool) {
  // Nothing to post to is not a failure; a configured portal that cannot be
  // reached by this build is.
  return anyPortalEntry(settings) ? notBuilt("web portal post") : 0;
}

void close_post_threads(bool) {}

void status_legacy_init(Settings&) {}

int call_sftp_dbase(Settings&, int, const std::string&, int64_t, int64_t, int64_t, int64_t, int64_t) { return -1; }

int legacy_portal_final(Settings&) { return -1; }

}  // namespace vorn
