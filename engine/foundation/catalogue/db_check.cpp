/*
 * Tests whether a catalogue can be read, on a connection the caller holds or on a file path. The
 * path forms open their own read-only connection for the length of one call. A failed open leaves
 * that connection null, which they answer with false or -1.
 */
#include "engine/foundation/catalogue/db_check.h"

#include <sqlite3.h>

#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/text/text.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

// A database file opened for reading only, closed with the scope; no
// connection for a file that is not there (nothing is created).
class ReadOnlyDatabase {
 public:
  explicit ReadOnlyDatabase(const std::string& path) {
    if (!platform::statFollowingLinks(path).isRegular) return;
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      // SQLite can hand back a connection even when the open fails, and it must still be closed;
      // closing null does nothing.
      sqlite3_close_v2(db_);
      db_ = nullptr;
    }
  }
  ~ReadOnlyDatabase() { sqlite3_close_v2(db_); }
  ReadOnlyDatabase(const ReadOnlyDatabase&) = delete;
  ReadOnlyDatabase& operator=(const ReadOnlyDatabase&) = delete;
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace

bool quickCheckPasses(sqlite3* db) {
  if (!db) return false;
  DBStatement st(db, "PRAGMA quick_check(1);");
  if (!st.ok() || st.step() != SQLITE_ROW) return false;
  return iequalsAscii(st.textAt(0), "ok");
}

bool countsReadable(sqlite3* db, const std::vector<const char*>& queries) {
  if (!db) return false;
  for (const char* sql : queries) {
    DBStatement st(db, sql);
    if (!st.ok()) return false;
    const int rc = st.step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return false;
  }
  return true;
}

bool databaseFileReadsWhole(const std::string& path) {
  ReadOnlyDatabase db(path);
  // A zero-length file passes the quick check as an empty database, so a table is required too.
  return quickCheckPasses(db.get()) && queryCount(db.get(), "SELECT count(*) FROM sqlite_master WHERE type='table';") > 0;
}

int64_t databaseFileCount(const std::string& path, const char* sql) {
  ReadOnlyDatabase db(path);
  return db.get() != nullptr ? queryCount(db.get(), sql) : -1;
}

bool databaseFileHeld(const std::string& path) {
  ReadOnlyDatabase db(path);
  if (db.get() == nullptr) return false;
  // Opening does not read the file yet, so a lock shows only here. The mask drops the extended
  // code: 261 becomes 5, busy.
  const int rc = sqlite3_exec(db.get(), "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr) & 0xff;
  return rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

}  // namespace vorn
