// The shell's listings of the schema and of its own settings: ".schema",
// ".tables", ".indices", ".databases" and ".show".
#include <algorithm>

#include "engine/foundation/catalogue/sqlshell/sql_shell_internal.h"
#include "engine/foundation/text/text.h"

namespace vorn::shell {

namespace {

// Prints what the database holds and how the shell is set. The schema and index listings query
// sqlite_master and its temp twin, with the user's pattern read through shellstatic() while a
// StaticText holds it. They and the database list run under a ModeGuard, so executeSQL prints in a
// mode they choose and the user's settings come back on return. Table names go another way:
// firstColumn collects them before printInColumns lays them out. An SQL failure is printed on
// standard error and not returned to the caller.
constexpr const char* kMasterTable =
    "CREATE TABLE sqlite_master (\n  type text,\n  name text,\n  tbl_name text,\n  rootpage integer,\n  sql text\n)";
constexpr const char* kTempMasterTable =
    "CREATE TEMP TABLE sqlite_temp_master (\n  type text,\n  name text,\n  tbl_name text,\n  rootpage integer,\n  "
    "sql text\n)";

constexpr int kScreenWidth = 80;

// Runs sql and prints "Error: %s\n" on standard error when it fails.
void runListing(ShellState& state, const char* sql) {
  std::string error;
  if (executeSQL(state, sql, error) != SQLITE_OK) printErr("Error: %s\n", error.c_str());
}

// The first column of every row of sql; false (with the error) on failure.
bool firstColumn(ShellState& state, const char* sql, std::vector<std::string>& out, std::string& error) {
  sqlite3* db = state.connection.get();
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(st, 0);
      out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
  }
  // Read the message before the finalize, as a later call on the connection may change it. A
  // failed prepare gets here too, with st null, which sqlite3_finalize accepts.
  if (rc != SQLITE_DONE) error = sqlite3_errmsg(db);
  sqlite3_finalize(st);
  return rc == SQLITE_DONE;
}

// Names in as many columns as fit the screen, filled down the columns.
void printInColumns(ShellState& state, const std::vector<std::string>& names) {
  if (names.empty()) return;
  size_t longest = 0;
  for (const std::string& name : names) longest = std::max(longest, name.size());
  // Two bytes go to the gap. A name of 79 bytes or more divides to 0, and the floor of 1 keeps the
  // next line from dividing by zero.
  const size_t columns = std::max<size_t>(1, static_cast<size_t>(kScreenWidth) / (longest + 2));
  // Rounded up so the last names get a row. With 12 names, the longest 14 bytes, 80 / 16 gives 5
  // columns and (12 + 4) / 5 gives 3 rows; the first row then holds names 0, 3, 6 and 9.
  const size_t rows = (names.size() + columns - 1) / columns;
  for (size_t i = 0; i < rows; ++i) {
    for (size_t j = i; j < names.size(); j += rows)
      printOut(state, "%s%-*s", j < rows ? "" : "  ", static_cast<int>(longest), names[j].c_str());
    state.output.write("\n");
  }
}

}  // namespace

void schemaCommand(ShellState& state, const Args& args) {
  ModeGuard keep(state);
  state.showHeader = false;
  // SQLite stores the statements without a closing semicolon; this mode makes printList add one to
  // each row.
  state.mode = kShellSemi;
  if (args.size() < 2) {
    // The second letter of type sets the order: table (a), view (i), index (n), trigger (r).
    // Automatic indices have NULL sql and are left out.
    runListing(state,
               "SELECT sql FROM (SELECT sql sql, type type, tbl_name tbl_name, name name FROM sqlite_master "
               "UNION ALL SELECT sql, type, tbl_name, name FROM sqlite_temp_master) "
               "WHERE type!='meta' AND sql NOTNULL AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
               "ORDER BY substr(type,2,1), name");
    return;
  }
  const std::string table = asciiLower(args[1]);
  const std::vector<const char*> names = {"sql"};
  // Neither table has a row about itself, so the answers for these two names are fixed texts.
  if (table == "sqlite_master") {
    printRow(state, {kMasterTable}, names);
  } else if (table == "sqlite_temp_master") {
    printRow(state, {kTempMasterTable}, names);
  } else {
    // The text must stay set until runListing is done. It is matched on tbl_name, so a table's
    // indices and triggers come with it, and names with the sqlite_ prefix are not held back here.
    StaticText pattern(state, table);
    runListing(state,
               "SELECT sql FROM (SELECT sql sql, type type, tbl_name tbl_name, name name FROM sqlite_master "
               "UNION ALL SELECT sql, type, tbl_name, name FROM sqlite_temp_master) "
               "WHERE tbl_name LIKE shellstatic() AND type!='meta' AND sql NOTNULL "
               "ORDER BY substr(type,2,1), name");
  }
}

void tablesCommand(ShellState& state, const Args& args) {
  const char* all =
      "SELECT name FROM sqlite_master WHERE type IN ('table','view') AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
      "UNION ALL SELECT name FROM sqlite_temp_master WHERE type IN ('table','view') "
      "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY 1";
  // The pattern may match anywhere in the name: "ord" finds both orders and old_orders.
  const char* matching =
      "SELECT name FROM sqlite_master WHERE type IN ('table','view') AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
      "AND name LIKE '%'||shellstatic()||'%' "
      "UNION ALL SELECT name FROM sqlite_temp_master WHERE type IN ('table','view') "
      "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' AND name LIKE '%'||shellstatic()||'%' ORDER BY 1";
  std::vector<std::string> names;
  std::string error;
  bool ok;
  if (args.size() < 2) {
    ok = firstColumn(state, all, names, error);
  } else {
    StaticText pattern(state, args[1]);
    ok = firstColumn(state, matching, names, error);
  }
  if (!ok) {
    printErr("Error: %s\n", error.c_str());
    return;
  }
  printInColumns(state, names);
}

void indicesCommand(ShellState& state, const Args& args) {
  ModeGuard keep(state);
  state.showHeader = false;
  state.mode = kShellList;
  // args[1] is read without a test: databaseCommand calls this only with exactly two words.
  StaticText pattern(state, args[1]);
  runListing(state,
             "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name LIKE shellstatic() "
             "UNION ALL SELECT name FROM sqlite_temp_master WHERE type='index' AND tbl_name LIKE shellstatic() "
             "ORDER BY 1");
}

void databasesCommand(ShellState& state) {
  ModeGuard keep(state);
  state.showHeader = true;
  state.mode = kShellColumn;
  state.columnWidths.fill(0);
  state.columnWidths[0] = 3;
  state.columnWidths[1] = 15;
  state.columnWidths[2] = 58;
  runListing(state, "PRAGMA database_list;");
}

void showCommand(ShellState& state) {
  auto onOffText = [](bool on) { return on ? "on" : "off"; };
  printOut(state, "%9.9s: %s\n", "echo", onOffText(state.echo));
  // Taken from the saved settings, since a later ".mode" changes the mode but leaves explain
  // active.
  printOut(state, "%9.9s: %s\n", "explain", onOffText(state.savedExplain.active));
  printOut(state, "%9.9s: %s\n", "headers", onOffText(state.showHeader));
  printOut(state, "%9.9s: %s\n", "mode", modeName(state.mode));
  printOut(state, "%9.9s: %s\n", "nullvalue", cQuoted(state.nullValue).c_str());
  printOut(state, "%9.9s: %s\n", "output", state.outputName.empty() ? "stdout" : state.outputName.c_str());
  printOut(state, "%9.9s: %s\n", "separator", cQuoted(state.separator).c_str());
  printOut(state, "%9.9s: ", "width");
  for (int width : state.columnWidths)
    if (width != 0) printOut(state, "%d ", width);
  state.output.write("\n");
}

}  // namespace vorn::shell
