#include "engine/foundation/catalogue/db_check.h"

#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/text/text.h"

namespace vorn {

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

}  // namespace vorn
