#include "engine/control/session/session_identity.h"

namespace vorn {

std::string log_file_name(const Settings& settings) {
  size_t slash = settings.config.log.rfind('/');
  return slash == std::string::npos ? settings.config.log : settings.config.log.substr(slash + 1);
}

}  // namespace vorn
