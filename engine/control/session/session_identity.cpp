/*
 * Cuts the log path after its last slash; a trailing slash gives an empty name.
 */
#include "engine/control/session/session_identity.h"

namespace vorn {

std::string log_file_name(const SettingsConfig& config) {
  size_t slash = config.log.rfind('/');
  return slash == std::string::npos ? config.log : config.log.substr(slash + 1);
}

}  // namespace vorn
