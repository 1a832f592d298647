// The console's read-only view of the engine's session database. The engine
// creates status.db and writes it while it runs; every console request that
// shows sessions reads it through one shared connection per database file,
// opened read-only and full-mutex on first use (SQLite serialises the
// threads on it) and kept open in the service's state until the web server
// stops.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "engine/foundation/config/settings.h"

namespace vorn::service {
struct ServiceState;
}

namespace vorn::console {

// "<program folder>/status.db" of the settings.
std::string statusDbPath(const SettingsConfig& config);

// The service's shared connection to the database at path: reused when open, opened
// (read-only, full mutex, under the open retry rule) when not. SQLITE_OK, or
// the open's error, when no connection could be had (the next call tries
// again). The status.db lock is held only while the connection is looked
// up or opened.
[[nodiscard]] int openStatusDbShared(service::ServiceState& state, const std::string& path, sqlite3*& connection);

// The shared connection of the settings' status.db; null when the engine
// has not created the file yet or it cannot be opened.
sqlite3* statusDbOf(service::ServiceState& state, const SettingsConfig& config);

// Where the sessions of the settings' status.db stand: the row number of
// the newest Session row, 0 when there is none yet. The engine adds each
// session's row after every earlier one, so a run started after the mark
// is the first row of its operation past it.
int64_t sessionMark(service::ServiceState& state, const SettingsConfig& config);
// The session id of the first session of the operation ("download",
// "upload") recorded after the mark; empty when the engine recorded none.
std::string sessionAfterMark(service::ServiceState& state, const SettingsConfig& config, int64_t mark,
                             const std::string& operation);

// Closes every shared connection of the service (web-server shut-down);
// SQLITE_OK or the last failure.
[[nodiscard]] int closeStatusDbShared(service::ServiceState& state);

// The process id of the settings' engine while it runs, else 0; with its
// share of the processors since the previous measurement.
[[nodiscard]] int getEngineStats(const SettingsConfig& config);
[[nodiscard]] int getEngineStats(const SettingsConfig& config, uint64_t& cpuPercent);

}  // namespace vorn::console
