#include "engine/foundation/catalogue/db_schema.h"

#include <sqlite3.h>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_log.h"
#include "engine/foundation/catalogue/db_statement.h"

namespace vorn {

int schemaRequired(DBHandle& h, std::string_view sql) {
  int rc = execSQLRetry(h, sql);
  if (rc != 0) (void)closeDB(h);  // the step's failure is the one returned
  return rc;
}

int schemaRequiredAll(DBHandle& h, std::initializer_list<std::string_view> sqls) {
  for (std::string_view sql : sqls) {
    int rc = schemaRequired(h, sql);
    if (rc != 0) return rc;
  }
  return 0;
}

int schemaOptional(DBHandle& h, std::initializer_list<std::string_view> sqls) {
  auto guard = lockDB(h);
  int rc = 0;
  for (std::string_view sql : sqls) rc = execSQL(h.db, sql, true);
  return rc;
}

int schemaSteps(DBHandle& h, std::initializer_list<std::string_view> sqls) {
  DBTransaction tx(h);
  if (tx.beginResult() != 0) return tx.beginResult();  // nothing may be written on its own
  const bool inTransaction = h.db != nullptr && !sqlite3_get_autocommit(h.db);
  int first = 0;
  for (std::string_view sql : sqls) {
    if (const int rc = execSQL(h.db, sql, true); rc != 0 && first == 0) first = rc;
    // A failure that rolled the transaction back (a full disk) ends the
    // steps: the rest would each commit on their own.
    if (inTransaction && sqlite3_get_autocommit(h.db)) break;
  }
  const int committed = tx.commit();
  return first != 0 ? first : committed;
}

int openCatalogueHandle(DBHandle& h, const std::string& path, bool onDisk) {
  return onDisk ? openDiskDB(h, path) : openMemoryDB(h, path);
}

int catalogueSettings(DBHandle& h) {
  const int rc = schemaRequiredAll(h, {"PRAGMA encoding = \"UTF-16le\";", "PRAGMA main.page_size = 4096;",
                                       "PRAGMA main.cache_size=10000;"});
  // Sorts (an index made afresh over a whole table, an ordered merge) may
  // use helper threads; a library built without them keeps to one.
  if (rc == 0) schemaOptional(h, {"PRAGMA threads=4;"});
  return rc;
}

namespace {

const char* journalStatement(int journalType) {
  static const char* const kModes[] = {
      "PRAGMA journal_mode=OFF",     "PRAGMA journal_mode=DELETE", "PRAGMA journal_mode=PERSIST",
      "PRAGMA journal_mode=TRUNCATE", "PRAGMA journal_mode=MEMORY", "PRAGMA journal_mode=WAL",
  };
  if (journalType < 0 || journalType > 5) return nullptr;
  return kModes[journalType];
}

}  // namespace

void setJournalMode(DBHandle& h, int journalType) {
  auto guard = lockDB(h);
  const char* sql = h.mode == kDBInMemory ? journalStatement(0) : journalStatement(journalType);
  if (!sql) return;
  DBStatement st(h.db, sql);
  if (!st.ok()) {
    dbLog(5, "failed:4 dbjournal[%s] [%s]: %s", sqlite3_errmsg(h.db), h.path.c_str(), sql);
  } else if (st.step() == SQLITE_ROW) {
    dbLog(5, "dbjournal[%s] [%s]: %s", st.textAt(0).c_str(), h.path.c_str(), sql);
  } else {
    dbLog(5, "failed:3 dbjournal[%s] [%s]: %s", sqlite3_errmsg(h.db), h.path.c_str(), sql);
  }
}

}  // namespace vorn
