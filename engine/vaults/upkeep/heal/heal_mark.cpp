// The self-healing marks: one text value per vault database file in the
// value store, "<12 numbers> <path>". A table's rows up to a mark are told
// unchanged by their count and by the last of them: rows are only ever
// added at the end or deleted, so a delete lowers the count, and a row
// written in the place of deleted ones (SQLite gives the next row the rowid
// after the highest) shows in the last row.
#include "engine/vaults/upkeep/heal/heal_mark.h"

#include <sqlite3.h>

#include <array>
#include <sstream>
#include <string>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/vaults/slots/vault_slots.h"
#include "engine/vaults/upkeep/sync/vault_sync.h"
#include "platform/standins/registry.h"

namespace vorn {

namespace {

// A table's rows up to top: their count and the values of the last one.
struct TableMark {
  int64_t top = 0, rows = 0;
  std::array<int64_t, 3> last{};
};

struct Table {
  const char* top;    // the highest rowid
  const char* count;  // the rows up to ?1: all of them (counted without reading them) less those past it
  const char* last;   // the values of row ?1
};
constexpr Table kInodes{"SELECT COALESCE(MAX(rowid),0) FROM Inodes;",
                        "SELECT (SELECT COUNT(*) FROM Inodes)-(SELECT COUNT(*) FROM Inodes WHERE rowid>?1);",
                        "SELECT inodeID,blockID,blocknum FROM Inodes WHERE rowid=?1;"};
constexpr Table kBlocks{"SELECT COALESCE(MAX(rowid),0) FROM Blocks;",
                        "SELECT (SELECT COUNT(*) FROM Blocks)-(SELECT COUNT(*) FROM Blocks WHERE rowid>?1);",
                        "SELECT blockID,bytes,i1 FROM Blocks WHERE rowid=?1;"};

bool readLast(sqlite3* db, const Table& t, int64_t top, std::array<int64_t, 3>& last) {
  last = {};
  if (top == 0) return true;
  DBStatement st(db, t.last);
  if (!st.ok() || st.bindAll(top) != SQLITE_OK || st.step() != SQLITE_ROW) return false;
  for (int i = 0; i < 3; ++i) last[static_cast<size_t>(i)] = st.int64At(i);
  return true;
}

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
  return m.rows >= 0 && readLast(db, t, m.top, m.last);
}

// The rows up to the mark are as they were when it was made.
bool unchangedUpTo(sqlite3* db, const Table& t, const TableMark& m) {
  std::array<int64_t, 3> last{};
  return countUpTo(db, t, m.top) == m.rows && readLast(db, t, m.top, last) && last == m.last;
}

struct Mark {
  TableMark inodes, blocks;
  int64_t fullWalk = 0;
  bool clean = false;
};

std::string markKey(const SettingsConfig& config) { return "SOFTWARE\\" + config.baseName + "\\Vault checks"; }

std::string fileNameOf(const std::string& path) {
  const size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The mark of the database's file; false when there is none, it cannot be
// read, or it was made for a file at another path.
bool readMark(const SettingsConfig& config, const DBHandle& vdb, Mark& m) {
  platform::RegValue value;
  if (vdb.path.empty() || platform::regGetValue(markKey(config), fileNameOf(vdb.path), value) != 0 ||
      value.type != platform::RegType::Sz)
    return false;
  std::istringstream in(value.text);
  int clean = 0;
  for (TableMark* t : {&m.inodes, &m.blocks}) {
    in >> t->top >> t->rows;
    for (int64_t& v : t->last) in >> v;
  }
  in >> m.fullWalk >> clean;
  std::string path;
  if (!in || in.get() != ' ' || !std::getline(in, path) || path != vdb.path) return false;
  m.clean = clean == 1;
  return true;
}

int writeMark(const SettingsConfig& config, const DBHandle& vdb, const Mark& m) {
  if (vdb.path.empty() || vdb.path.find('\n') != std::string::npos) return 1;  // one value a line
  std::string text;
  for (const TableMark* t : {&m.inodes, &m.blocks}) {
    text += std::to_string(t->top) + " " + std::to_string(t->rows) + " ";
    for (int64_t v : t->last) text += std::to_string(v) + " ";
  }
  text += std::to_string(m.fullWalk) + " " + (m.clean ? "1 " : "0 ") + vdb.path;
  return static_cast<int>(platform::regSetString(markKey(config), fileNameOf(vdb.path), text));
}

}  // namespace

int64_t healCheckFrom(const SettingsConfig& config, DBHandle& vdb, int64_t now, int64_t& fullWalk) {
  fullWalk = now;
  Mark m;
  if (!readMark(config, vdb, m)) return 0;
  const bool clean = m.clean;
  // From here until markHealed the mark does not stand for a clean run.
  m.clean = false;
  if (writeMark(config, vdb, m) != 0) return 0;
  const int64_t age = now - m.fullWalk;
  if (!clean || age < 0 || age >= kFullHealWalkSeconds) return 0;
  if (!unchangedUpTo(vdb.db, kInodes, m.inodes) || !unchangedUpTo(vdb.db, kBlocks, m.blocks)) return 0;
  fullWalk = m.fullWalk;
  return m.inodes.top;
}

int markHealed(const SettingsConfig& config, DBHandle& vdb, int64_t fullWalk) {
  Mark m;
  m.fullWalk = fullWalk;
  if (!markNow(vdb.db, kInodes, m.inodes) || !markNow(vdb.db, kBlocks, m.blocks)) return 1;
  return writeMark(config, vdb, m);
}

void dropHealMark(const SettingsConfig& config, const DBHandle& vdb) {
  if (!vdb.path.empty()) (void)platform::regDeleteValue(markKey(config), fileNameOf(vdb.path));  // absent is fine
}

void confirmHealMarks(Settings& s) {
  for (int slot = 0; slot < kVaultSlots; ++slot) {
    const DBHandle& vdb = s.catalogues.vaultDB[static_cast<size_t>(slot)];
    Mark m;
    if (!syncVaultInUse(s, slot) || vdb.db == nullptr || !readMark(s.config, vdb, m) || m.clean) continue;
    m.clean = true;
    (void)writeMark(s.config, vdb, m);  // unconfirmed, the next check walks every map
  }
}

}  // namespace vorn
