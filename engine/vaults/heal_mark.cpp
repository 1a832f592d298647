// The self-healing mark: one row of table HealMark in each vault database.
// A table's rows up to a mark are told unchanged by their count and by the
// last of them: rows are only ever added at the end or deleted, so a delete
// lowers the count, and a row written in the place of deleted ones (SQLite
// gives the next row the rowid after the highest) shows in the last row.
#include "engine/vaults/heal_mark.h"

#include <array>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/vaults/vault_slots.h"
#include "engine/vaults/vault_sync.h"

namespace vorn {

namespace {

constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS HealMark (inodeTop INTEGER, inodeRows INTEGER, inodeLast1 INTEGER, "
    "inodeLast2 INTEGER, inodeLast3 INTEGER, blockTop INTEGER, blockRows INTEGER, blockLast1 INTEGER, "
    "blockLast2 INTEGER, blockLast3 INTEGER, fullWalk INTEGER, clean INTEGER);";

// A table's rows up to top: their count and the values of the last one.
struct TableMark {
  int64_t top = 0, rows = 0;
  std::array<int64_t, 3> last{};
};

bool readLast(sqlite3* db, const char* sql, int64_t top, std::array<int64_t, 3>& last) {
  last = {};
  if (top == 0) return true;
  DBStatement st(db, sql);
  if (!st.ok() || st.bindAll(top) != SQLITE_OK || st.step() != SQLITE_ROW) return false;
  for (int i = 0; i < 3; ++i) last[static_cast<size_t>(i)] = st.int64At(i);
  return true;
}

struct Table {
  const char* top;    // the highest rowid
  const char* count;  // the rows up to ?1
  const char* last;   // the values of row ?1
};
constexpr Table kInodes{"SELECT COALESCE(MAX(rowid),0) FROM Inodes;", "SELECT COUNT(*) FROM Inodes WHERE rowid<=?1;",
                        "SELECT inodeID,blockID,blocknum FROM Inodes WHERE rowid=?1;"};
constexpr Table kBlocks{"SELECT COALESCE(MAX(rowid),0) FROM Blocks;", "SELECT COUNT(*) FROM Blocks WHERE rowid<=?1;",
                        "SELECT blockID,bytes,i1 FROM Blocks WHERE rowid=?1;"};

int64_t countUpTo(sqlite3* db, const Table& t, int64_t top) {
  DBStatement st(db, t.count);
  if (!st.ok() || st.bindAll(top) != SQLITE_OK || st.step() != SQLITE_ROW) return -1;
  return st.int64At(0);
}

// The table as it stands now; false when it cannot be read.
bool markNow(sqlite3* db, const Table& t, TableMark& m) {
  m.top = queryCount(db, t.top);
  if (m.top < 0) return false;
  m.rows = countUpTo(db, t, m.top);
  return m.rows >= 0 && readLast(db, t.last, m.top, m.last);
}

// The rows up to the mark are as they were when it was made.
bool unchangedUpTo(sqlite3* db, const Table& t, const TableMark& m) {
  std::array<int64_t, 3> last{};
  return countUpTo(db, t, m.top) == m.rows && readLast(db, t.last, m.top, last) && last == m.last;
}

struct Mark {
  TableMark inodes, blocks;
  int64_t fullWalk = 0;
  bool clean = false;
};

bool readMark(sqlite3* db, Mark& m) {
  DBStatement st(db,
                 "SELECT inodeTop,inodeRows,inodeLast1,inodeLast2,inodeLast3,blockTop,blockRows,blockLast1,"
                 "blockLast2,blockLast3,fullWalk,clean FROM HealMark;");
  if (!st.ok() || st.step() != SQLITE_ROW) return false;
  int c = 0;
  for (TableMark* t : {&m.inodes, &m.blocks}) {
    t->top = st.int64At(c++);
    t->rows = st.int64At(c++);
    for (int64_t& v : t->last) v = st.int64At(c++);
  }
  m.fullWalk = st.int64At(c++);
  m.clean = st.int64At(c) == 1;
  return st.step() == SQLITE_DONE;  // one row, or none counts
}

int writeMark(sqlite3* db, const Mark& m) {
  if (const int rc = execSQLRetryQuiet(db, kCreate); rc != 0) return rc;
  if (const int rc = execSQLRetryQuiet(db, "BEGIN;"); rc != 0) return rc;
  int rc = execSQLRetryQuiet(db, "DELETE FROM HealMark;");
  if (rc == 0) {
    DBStatement st(db, "INSERT INTO HealMark VALUES (?,?,?,?,?,?,?,?,?,?,?,?);");
    rc = st.ok() ? st.bindAll(m.inodes.top, m.inodes.rows, m.inodes.last[0], m.inodes.last[1], m.inodes.last[2],
                              m.blocks.top, m.blocks.rows, m.blocks.last[0], m.blocks.last[1], m.blocks.last[2],
                              m.fullWalk, m.clean ? 1 : 0)
                 : st.prepareResult();
    if (rc == SQLITE_OK) rc = st.step() == SQLITE_DONE ? 0 : sqlite3_errcode(db);
  }
  if (rc == 0) rc = execSQLRetryQuiet(db, "COMMIT;");
  if (rc != 0) execSQLRetryQuiet(db, "ROLLBACK;");
  return rc;
}

bool hasMarkTable(sqlite3* db) {
  return queryCount(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='HealMark';") == 1;
}

}  // namespace

int64_t healCheckFrom(sqlite3* db, int64_t now, int64_t& fullWalk) {
  fullWalk = now;
  if (!hasMarkTable(db)) return 0;
  Mark m;
  const bool read = readMark(db, m);
  // From here until markHealed the mark does not stand for a clean run.
  if (execSQLRetryQuiet(db, "UPDATE HealMark SET clean=0;") != 0) return 0;
  const int64_t age = now - m.fullWalk;
  if (!read || !m.clean || age < 0 || age >= kFullHealWalkSeconds) return 0;
  if (!unchangedUpTo(db, kInodes, m.inodes) || !unchangedUpTo(db, kBlocks, m.blocks)) return 0;
  fullWalk = m.fullWalk;
  return m.inodes.top;
}

int markHealed(sqlite3* db, int64_t fullWalk) {
  Mark m;
  m.fullWalk = fullWalk;
  if (!markNow(db, kInodes, m.inodes) || !markNow(db, kBlocks, m.blocks)) return sqlite3_errcode(db);
  return writeMark(db, m);
}

void dropHealMark(sqlite3* db) {
  if (hasMarkTable(db)) execSQLRetryQuiet(db, "DELETE FROM HealMark;");
}

void confirmHealMarks(Settings& s) {
  for (int slot = 0; slot < kVaultSlots; ++slot) {
    DBHandle& vdb = s.vaultDB[static_cast<size_t>(slot)];
    if (!syncVaultInUse(s, slot) || vdb.db == nullptr) continue;
    auto guard = lockDB(vdb);
    if (hasMarkTable(vdb.db)) execSQLRetryQuiet(vdb.db, "UPDATE HealMark SET clean=1;");
  }
}

}  // namespace vorn
