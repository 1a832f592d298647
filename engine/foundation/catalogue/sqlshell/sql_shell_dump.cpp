// ".dump": the database as SQL text that builds it again. It is also how a
// damaged catalogue is rebuilt, so it reads what can be read: a table whose
// scan runs into damage is read a second time from its end backwards, down
// to the last row the first scan got, and the rows on damaged pages are
// the only ones left out. Any other read failure (busy, I/O, no memory)
// fails the dump, since a dump with silently missing rows must never replace
// a database.
#include <cstring>
#include <functional>
#include <optional>

#include "engine/foundation/catalogue/sqlshell/sql_shell_internal.h"
#include "engine/foundation/text/text.h"

namespace vorn::shell {

namespace {

struct StatementCloser {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

bool isDamage(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

const char* columnText(sqlite3_stmt* st, int i) {
  const unsigned char* text = sqlite3_column_text(st, i);
  return text ? reinterpret_cast<const char*>(text) : "";
}

struct Dump {
  ShellState& state;
  bool failed = false;

  sqlite3* db() const { return state.connection.get(); }

  // Damage is recorded in the dump itself as a comment; anything else
  // fails it.
  void problem(int rc) {
    if (isDamage(rc)) {
      printOut(state, "/****** ERROR: (%d) %s ******/\n", rc, sqlite3_errmsg(db()));
    } else {
      printErr("Error: %s\n", sqlite3_errmsg(db()));
      failed = true;
    }
  }
};

using RowAction = std::function<void(sqlite3_stmt*)>;

struct Pass {
  int rc = SQLITE_OK;
  bool prepared = false;
  std::optional<int64_t> lastKey;  // of the last row handed on
};

// One scan of sql; with keyed, column 0 is the row's rowid and the scan
// stops at the first row whose rowid is not above stopAt.
Pass scanOnce(Dump& d, const std::string& sql, bool keyed, std::optional<int64_t> stopAt, const RowAction& act) {
  Pass pass;
  sqlite3_stmt* raw = nullptr;
  pass.rc = sqlite3_prepare_v2(d.db(), sql.c_str(), -1, &raw, nullptr);
  Statement st(raw);
  if (pass.rc != SQLITE_OK) return pass;
  pass.prepared = true;
  while ((pass.rc = sqlite3_step(raw)) == SQLITE_ROW) {
    if (keyed) {
      const int64_t key = sqlite3_column_int64(raw, 0);
      if (stopAt && key <= *stopAt) return Pass{SQLITE_DONE, true, pass.lastKey};
      pass.lastKey = key;
    }
    act(raw);
  }
  return pass;
}

// Reads the rows of select (its first column the rowid when keyed) in rowid
// order; a scan that runs into damage is followed by one from the end.
void scanRows(Dump& d, const std::string& select, bool keyed, const RowAction& act) {
  const Pass first = scanOnce(d, keyed ? select + " ORDER BY rowid" : select, keyed, std::nullopt, act);
  if (first.rc == SQLITE_DONE) return;
  d.problem(first.rc);
  if (!isDamage(first.rc) || !keyed || !first.prepared) return;
  const Pass back = scanOnce(d, select + " ORDER BY rowid DESC", true, first.lastKey, act);
  if (back.rc != SQLITE_DONE) d.problem(back.rc);
}

// The columns of a table as the schema declares them.
bool tableColumns(Dump& d, const std::string& table, std::vector<std::string>& columns) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(d.db(), "SELECT name FROM pragma_table_info(?1)", -1, &raw, nullptr);
  Statement st(raw);
  if (rc == SQLITE_OK) rc = sqlite3_bind_text(raw, 1, table.c_str(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
  if (rc == SQLITE_OK)
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) columns.emplace_back(columnText(raw, 0));
  if (rc == SQLITE_DONE) return true;
  d.problem(rc);
  return false;
}

// A column of that name hides the rowid: such a table is read without one.
bool hidesRowid(const std::vector<std::string>& columns) {
  for (const std::string& c : columns)
    if (iequalsAscii(c, "rowid") || iequalsAscii(c, "_rowid_") || iequalsAscii(c, "oid")) return true;
  return false;
}

bool hasRowid(Dump& d, const std::string& from) {
  sqlite3_stmt* raw = nullptr;
  const std::string probe = "SELECT rowid FROM " + from + " LIMIT 0";
  const int rc = sqlite3_prepare_v2(d.db(), probe.c_str(), -1, &raw, nullptr);
  Statement st(raw);
  return rc == SQLITE_OK;
}

void dumpRows(Dump& d, const std::string& table, const char* beforeFirstRow) {
  std::vector<std::string> columns;
  if (!tableColumns(d, table, columns) || columns.empty()) return;
  const std::string from = quotedName(table);
  const bool keyed = !hidesRowid(columns) && hasRowid(d, from);
  std::string select = keyed ? "SELECT rowid" : "SELECT ";
  for (size_t i = 0; i < columns.size(); ++i)
    select += (i > 0 || keyed ? ", quote(" : "quote(") + quotedName(columns[i]) + ")";
  select += " FROM " + from;
  const std::string prefix = "INSERT INTO " + from + " VALUES(";
  const int first = keyed ? 1 : 0;
  bool any = false;
  scanRows(d, select, keyed, [&](sqlite3_stmt* st) {
    if (!any && beforeFirstRow) d.state.output.write(beforeFirstRow);
    any = true;
    std::string line = prefix;
    for (int i = first; i < sqlite3_column_count(st); ++i) {
      if (i > first) line += ",";
      line += columnText(st, i);
    }
    d.state.output.write(line + ");\n");
  });
}

void dumpTable(Dump& d, const std::string& name, const std::string& type, const std::string& sql) {
  const char* beforeFirstRow = nullptr;
  if (name == "sqlite_sequence") {
    beforeFirstRow = "DELETE FROM sqlite_sequence;\n";
  } else if (name == "sqlite_stat1") {
    d.state.output.write("ANALYZE sqlite_master;\n");
  } else if (name.rfind("sqlite_", 0) == 0) {
    return;
  } else if (sql.rfind("CREATE VIRTUAL TABLE", 0) == 0) {
    if (!d.state.writableSchemaOn) {
      d.state.output.write("PRAGMA writable_schema=ON;\n");
      d.state.writableSchemaOn = true;
    }
    d.state.output.write("INSERT INTO sqlite_master(type,name,tbl_name,rootpage,sql)VALUES('table'," +
                         quotedText(name) + "," + quotedText(name) + ",0," + quotedText(sql) + ");\n");
    return;
  } else {
    d.state.output.write(sql + ";\n");
  }
  if (type == "table") dumpRows(d, name, beforeFirstRow);
}

// Tables chosen by where, with their CREATE statements and rows.
void dumpTables(Dump& d, const std::string& where) {
  scanRows(d, "SELECT rowid, name, type, sql FROM sqlite_master WHERE " + where, true,
           [&](sqlite3_stmt* st) { dumpTable(d, columnText(st, 1), columnText(st, 2), columnText(st, 3)); });
}

// Indexes, triggers and views chosen by where.
void dumpOtherObjects(Dump& d, const std::string& where) {
  scanRows(d, "SELECT rowid, sql FROM sqlite_master WHERE " + where, true,
           [&](sqlite3_stmt* st) { d.state.output.write(std::string(columnText(st, 1)) + ";\n"); });
}

}  // namespace

int dumpCommand(ShellState& state, const Args& patterns) {
  Dump d{state};
  state.writableSchemaOn = false;
  state.output.write("BEGIN TRANSACTION;\n");
  // Lets a damaged schema be read at all.
  sqlite3_exec(d.db(), "PRAGMA writable_schema=ON", nullptr, nullptr, nullptr);
  if (patterns.empty()) {
    dumpTables(d, "sql NOT NULL AND type=='table' AND name!='sqlite_sequence'");
    dumpTables(d, "name=='sqlite_sequence'");
    dumpOtherObjects(d, "sql NOT NULL AND type IN ('index','trigger','view')");
  } else {
    for (const std::string& pattern : patterns) {
      StaticText text(state, pattern);
      dumpTables(d, "tbl_name LIKE shellstatic() AND type=='table' AND sql NOT NULL");
      dumpOtherObjects(d, "sql NOT NULL AND type IN ('index','trigger','view') AND tbl_name LIKE shellstatic()");
    }
  }
  if (state.writableSchemaOn) state.output.write("PRAGMA writable_schema=OFF;\n");
  sqlite3_exec(d.db(), "PRAGMA writable_schema=OFF", nullptr, nullptr, nullptr);
  state.output.write("COMMIT;\n");
  state.output.flush();
  return d.failed || state.output.failed() ? 1 : 0;
}

}  // namespace vorn::shell
