/*
 * Settles an engine session from outside the engine, using two places: a note in the value store
 * that names the unended session, and the session's row in status.db. The caller reads the noted
 * id while the engine still runs, then marks that row as killed, which also clears the note. Each
 * status.db call opens its own connection and closes it on return.
 */
#include "scheduler/engine_control/engine_record.h"

#include <sqlite3.h>

#include <memory>
#include <string>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/catalogue/unended_session.h"
#include "platform/fs/files.h"
#include "platform/result_codes.h"
#include "platform/standins/registry.h"

namespace vorn::service {

namespace {

struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, Closer>;

// The session id of the note, 0 when there is none or it is not a number.
uint64_t notedSession(const std::string& key) {
  platform::RegValue value;
  if (platform::regGetValue(key, kUnendedSessionValue, value) != 0 || value.type != platform::RegType::Sz) return 0;
  const std::string& text = value.text;
  // Digits only, because stoull alone would accept a sign, leading blanks or trailing text. Twenty
  // digits is the length of the largest uint64_t, and a 20-digit number above it makes stoull
  // throw, which also gives 0.
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  try {
    return std::stoull(text);
  } catch (const std::exception&) {
    return 0;
  }
}

// The settings' status.db opened with flags; null when it cannot be.
Connection openStatus(const SettingsConfig& config, int flags, int& rc) {
  const std::string path = platform::joinPath(config.path, "status.db");
  sqlite3* raw = nullptr;
  // The engine creates the file; a missing one is not made here.
  rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
  // Owned before rc is checked, since SQLite usually hands back a handle even when the open fails,
  // and that handle must be closed too.
  Connection db(raw);
  if (rc != SQLITE_OK) return Connection();
  (void)sqlite3_busy_timeout(db.get(), dbBusyLimitMs());  // the console or an engine may be at it
  return db;
}

}  // namespace

uint64_t unendedEngineSession(const SettingsConfig& config) { return notedSession(unendedSessionKey(config.baseName)); }

int recordKilledSession(const SettingsConfig& config, uint64_t sessionId) {
  int rc = SQLITE_OK;
  const Connection db = openStatus(config, SQLITE_OPEN_READWRITE, rc);
  if (!db) return rc;
  DBStatement mark(db.get(), kMarkUnendedSessionSql);
  if (!mark.ok()) return mark.prepareResult();
  rc = mark.bindAll(std::string(kUnendedStage), int64_t{platform::code(platform::Result::Killed)},
                    static_cast<int64_t>(sessionId));
  if (rc == SQLITE_OK) rc = mark.step();
  // rc is the bind error or the step's result; either way the note stays, so the session still
  // counts as unended.
  if (rc != SQLITE_DONE) return rc;
  const std::string key = unendedSessionKey(config.baseName);
  // The note is read again because another engine may have noted its own session by now, and that
  // one must stay.
  if (notedSession(key) == sessionId) (void)platform::regDeleteValue(key, kUnendedSessionValue);  // marked again harmlessly
  return SQLITE_OK;
}

bool readSessionEnd(const SettingsConfig& config, uint64_t sessionId, SessionEnd& end) {
  int rc = SQLITE_OK;
  const Connection db = openStatus(config, SQLITE_OPEN_READONLY, rc);
  if (!db) return false;
  DBStatement row(db.get(), "SELECT ifnull(stage,''), ifnull(errors,0), ifnull(retcode,0) FROM Session WHERE sessionID=?;");
  // end is filled only once a row is there, so on false the caller's values are unchanged.
  if (!row.ok() || row.bindAll(static_cast<int64_t>(sessionId)) != SQLITE_OK || row.step() != SQLITE_ROW) return false;
  end.stage = row.textAt(0);
  end.errors = row.int64At(1);
  end.retcode = row.int64At(2);
  return true;
}

}  // namespace vorn::service
