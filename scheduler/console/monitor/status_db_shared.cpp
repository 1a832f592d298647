/*
 * Finds or opens one SQLite handle per database path in the service's state and runs the session
 * lookups over it. A lookup builds the path, checks that the file exists, gets the handle under
 * the lock and then steps its own statement outside that lock. The map owns the handles: callers
 * borrow them and must not close them. sessionMark and sessionAfterMark are a pair, the first
 * called before a run starts and the second with its result once the run may have recorded its
 * session.
 */
#include "scheduler/console/monitor/status_db_shared.h"

#include <map>
#include <mutex>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "platform/fs/files.h"
#include "scheduler/engine_control/engine_process.h"
#include "scheduler/service/service_state.h"

namespace vorn::console {
namespace {

constexpr int kReadOnlyFullMutex = SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX;

using Connections = std::map<std::string, sqlite3*>;

// Closes every connection and forgets them; SQLITE_OK or the last failure.
int closeConnections(Connections& open) {
  int result = SQLITE_OK;
  for (auto& [path, db] : open) {
    // The v2 close accepts a connection that still has unfinalised statements: it returns
    // SQLITE_OK and SQLite frees the connection when the last of them is finalised.
    const int rc = sqlite3_close_v2(db);
    if (rc != SQLITE_OK) result = rc;
  }
  open.clear();
  return result;
}

}  // namespace
}  // namespace vorn::console

// The status.db lock and the connections it guards, one per database file
// (one installation has one; a test may use several). Those the web
// server's stop has not closed are closed with the service's state.
struct vorn::service::ServiceState::StatusDatabases {
  ~StatusDatabases() { (void)console::closeConnections(open); }
  std::mutex lock;
  console::Connections open;
};

namespace vorn::console {

std::string statusDbPath(const SettingsConfig& config) { return platform::joinPath(config.path, "status.db"); }

int openStatusDbShared(service::ServiceState& state, const std::string& path, sqlite3*& connection) {
  service::ServiceState::StatusDatabases& c = state.statusDatabases.get();
  // Held across the open as well as the search, so two threads asking first for the same path
  // cannot both open it: the second finds the handle of the first.
  std::lock_guard<std::mutex> guard(c.lock);
  connection = nullptr;
  auto found = c.open.find(path);
  if (found != c.open.end()) {
    connection = found->second;
    return SQLITE_OK;
  }
  sqlite3* db = nullptr;
  const int rc = openDBRetry(path, &db, kReadOnlyFullMutex);
  if (rc != SQLITE_OK) {
    // SQLite can hand back a handle even when the open fails. It has not entered the map, so
    // nothing else would close it.
    if (db != nullptr) sqlite3_close(db);
    return rc;
  }
  c.open.emplace(path, db);
  connection = db;
  return SQLITE_OK;
}

sqlite3* statusDbOf(service::ServiceState& state, const SettingsConfig& config) {
  const std::string path = statusDbPath(config);
  // The engine creates the file; a read-only open must not be the first.
  if (!platform::pathExists(path)) return nullptr;
  sqlite3* db = nullptr;
  return openStatusDbShared(state, path, db) == SQLITE_OK ? db : nullptr;
}

int64_t sessionMark(service::ServiceState& state, const SettingsConfig& config) {
  sqlite3* db = statusDbOf(state, config);
  if (db == nullptr) return 0;
  // Over an empty table max() still yields one row, holding NULL, hence the null test beside the
  // SQLITE_ROW test.
  DBStatement st(db, "SELECT max(rowid) FROM Session;");
  return st.ok() && st.step() == SQLITE_ROW && !st.isNullAt(0) ? st.int64At(0) : 0;
}

std::string sessionAfterMark(service::ServiceState& state, const SettingsConfig& config, int64_t mark,
                             const std::string& operation) {
  sqlite3* db = statusDbOf(state, config);
  if (db == nullptr) return "";
  // With mark 41 and new rows 42 (upload) and 43 (download), asking for "download" gives the
  // session of row 43.
  DBStatement st(db, "SELECT sessionID FROM Session WHERE rowid>? AND operation=? ORDER BY rowid LIMIT 1;");
  if (!st.ok() || st.bindAll(mark, operation) != SQLITE_OK || st.step() != SQLITE_ROW) return "";
  return st.textAt(0);
}

int closeStatusDbShared(service::ServiceState& state) {
  service::ServiceState::StatusDatabases& c = state.statusDatabases.get();
  std::lock_guard<std::mutex> guard(c.lock);
  return closeConnections(c.open);
}

int getEngineStats(const SettingsConfig& config, uint64_t& cpuPercent) {
  service::EngineFigures figures;
  const int pid = service::isRunningInternal(config.baseName, config.path, figures);
  cpuPercent = figures.cpuPercent;
  return pid;
}

int getEngineStats(const SettingsConfig& config) { return service::isRunningInternal(config.baseName, config.path); }

}  // namespace vorn::console
