/*
 * Builds the default restore path from the account's home folder, or from the root when that home
 * fails a check, and ends it with a time stamp.
 */
#include "scheduler/service/restore_destination.h"

#include <cstdio>
#include <ctime>

#include "engine/foundation/config/paths.h"
#include "engine/foundation/time/dates.h"
#include "platform/host/identity.h"

namespace vorn::service {

std::string restoreFolderBase(const SettingsConfig& config) {
  const std::string own = platform::homeFolder();
  // canonicalPath takes ".." steps off; a control character would end the
  // path where a list or selection line ends.
  const bool plain = !own.empty() && own[0] == '/' && !hasControlCharacter(own);
  const std::string home = plain ? canonicalPath(own) : "";
  // The tests use the canonical form, so a home of "/root/.." is seen as "/" and refused.
  const bool usable = !home.empty() && home != "/" && !folderHolds(canonicalPath(config.path), home);
  return (usable ? home : std::string()) + "/restored";
}

std::string defaultRestoreDestination(const SettingsConfig& config, const std::string& domain,
                                      const std::string& computer) {
  const std::tm t = currentTime(false);
  char stamp[32];
  // tm counts years from 1900 and months from 0: tm_year 124 and tm_mon 2 print as "202403".
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d_%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return restoreFolderBase(config) + "/" + domain + "/" + computer + "/" + stamp;
}

}  // namespace vorn::service
