// What names a session wherever it is reported: the engine's version and
// the session log's name.
#pragma once
#include <string>

#include "engine/foundation/config/settings.h"

namespace vorn {

// The engine's version text (headers, Session.version, the status record).
constexpr const char* kEngineVersion = "26.12.01.0e1d2c3b.64";

// The session log's file name (the part after the last '/'; all of it when
// there is none).
std::string log_file_name(const SettingsConfig& config);

}  // namespace vorn
