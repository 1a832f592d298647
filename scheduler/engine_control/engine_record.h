// What the service records itself of an engine run it had to kill: a killed
// engine never reaches its own end, and the console would otherwise show the
// run as still going until the next run marks it.
#pragma once
#include <cstdint>
#include <string>

#include "engine/foundation/config/settings.h"

namespace vorn::service {

// The session that the settings' engine noted as running and not yet ended
// (unended_session.h); 0 when none is noted.
uint64_t unendedEngineSession(const SettingsConfig& config);

// Records the session in the settings' status.db as a killed run (stage
// "ended without its end (killed?)", code 765, at least one error) and takes
// the value store's note of it when it still names that session. 0, or the
// SQLite error why status.db could not be written (the next engine run then
// marks it).
[[nodiscard]] int recordKilledSession(const SettingsConfig& config, uint64_t sessionId);

// How status.db records a session's end, as far as it got.
struct SessionEnd {
  std::string stage;
  int64_t errors = 0;
  int64_t retcode = 0;
};

// The session's row of the settings' status.db; false when the file or the
// row cannot be read.
[[nodiscard]] bool readSessionEnd(const SettingsConfig& config, uint64_t sessionId, SessionEnd& end);

}  // namespace vorn::service
