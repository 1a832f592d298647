// The shell's commands that move data in and out of the database:
// ".backup", ".restore", ".import" and ".load".
#include <chrono>
#include <thread>

#include "engine/foundation/catalogue/sqlshell/sql_shell_internal.h"

namespace vorn::shell {

namespace {

constexpr int kPagesPerStep = 100;
constexpr int kBusyTries = 3;
constexpr auto kBusyWait = std::chrono::milliseconds(100);

struct StatementCloser {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// The file of ".backup ?DB? FILE" / ".restore ?DB? FILE" opened, and the
// database name ("main" when omitted); none after "Error: cannot open %s\n".
ShellConnection openCopyFile(const Args& args, std::string& database) {
  database = args.size() == 3 ? args[1] : "main";
  const std::string& file = args.back();
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open(file.c_str(), &raw);
  ShellConnection db(raw);
  if (rc != SQLITE_OK) {
    db.reset();
    printErr("Error: cannot open %s\n", file.c_str());
  }
  return db;
}

void runFixed(sqlite3* db, const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// The fields of one line: the text up to its first CR or LF, split at every
// occurrence of the separator (no quoting).
std::vector<std::string> splitFields(std::string line, const std::string& separator) {
  const size_t end = line.find_first_of("\r\n");
  if (end != std::string::npos) line.resize(end);
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t at; (at = line.find(separator, start)) != std::string::npos; start = at + separator.size())
    fields.push_back(line.substr(start, at - start));
  fields.push_back(line.substr(start));
  return fields;
}

int columnCount(ShellState& state, const std::string& table, bool& ok) {
  sqlite3_stmt* raw = nullptr;
  const std::string sql = "SELECT * FROM " + quotedName(table);
  ok = sqlite3_prepare_v2(state.connection.get(), sql.c_str(), -1, &raw, nullptr) == SQLITE_OK;
  Statement st(raw);
  if (!ok) printErr("Error: %s\n", sqlite3_errmsg(state.connection.get()));
  return ok ? sqlite3_column_count(raw) : 0;
}

// Inserts every line of in; false after a failure (the caller rolls back).
// A read that fails leaves the rest of the file out: the import fails.
bool importLines(ShellState& state, platform::LineReader& in, sqlite3_stmt* insert, int columns,
                 const std::string& file) {
  std::string line;
  platform::LineRead r;
  for (int lineNo = 1; (r = in.next(line)) == platform::LineRead::kLine; ++lineNo) {
    const std::vector<std::string> fields = splitFields(line, state.separator);
    if (static_cast<int>(fields.size()) != columns) {
      printErr("%s line %d: expected %d columns of data but found %d\n", file.c_str(), lineNo, columns,
               static_cast<int>(fields.size()));
      return false;
    }
    for (int i = 0; i < columns; ++i) {
      const std::string& f = fields[static_cast<size_t>(i)];
      sqlite3_bind_text(insert, i + 1, f.c_str(), static_cast<int>(f.size()), SQLITE_TRANSIENT);
    }
    sqlite3_step(insert);
    if (sqlite3_reset(insert) != SQLITE_OK) {
      printErr("Error: %s\n", sqlite3_errmsg(state.connection.get()));
      return false;
    }
  }
  if (r == platform::LineRead::kFailed) {
    printErr("Error: cannot read %s\n", file.c_str());
    return false;
  }
  return true;
}

}  // namespace

int backupCommand(ShellState& state, const Args& args) {
  std::string database;
  ShellConnection dest = openCopyFile(args, database);
  if (!dest) return 1;
  sqlite3_backup* copy = sqlite3_backup_init(dest.get(), "main", state.connection.get(), database.c_str());
  if (!copy) {
    printErr("Error: %s\n", sqlite3_errmsg(dest.get()));
    return 1;
  }
  int rc;
  while ((rc = sqlite3_backup_step(copy, kPagesPerStep)) == SQLITE_OK) {
  }
  sqlite3_backup_finish(copy);
  if (rc != SQLITE_DONE) printErr("Error: %s\n", sqlite3_errmsg(dest.get()));
  return 0;
}

int restoreCommand(ShellState& state, const Args& args) {
  std::string database;
  ShellConnection source = openCopyFile(args, database);
  if (!source) return 1;
  sqlite3* db = state.connection.get();
  sqlite3_backup* copy = sqlite3_backup_init(db, database.c_str(), source.get(), "main");
  if (!copy) {
    printErr("Error: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  int rc, busy = 0;
  while ((rc = sqlite3_backup_step(copy, kPagesPerStep)) == SQLITE_OK || rc == SQLITE_BUSY) {
    if (rc == SQLITE_BUSY) {
      if (busy++ >= kBusyTries) break;
      std::this_thread::sleep_for(kBusyWait);
    }
  }
  sqlite3_backup_finish(copy);
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
    printErr("source database is busy\n");
  } else if (rc != SQLITE_DONE) {
    printErr("Error: %s\n", sqlite3_errmsg(db));
  }
  return 0;
}

int importCommand(ShellState& state, const Args& args) {
  const std::string& file = args[1];
  const std::string& table = args[2];
  if (state.separator.empty()) {
    printErr("non-null separator required for import\n");
    return 0;
  }
  bool ok = false;
  const int columns = columnCount(state, table, ok);
  if (!ok || columns == 0) return 0;
  std::string sql = "INSERT INTO " + quotedName(table) + " VALUES(?";
  for (int i = 1; i < columns; ++i) sql += ",?";
  sql += ")";
  sqlite3* db = state.connection.get();
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    printErr("Error: %s\n", sqlite3_errmsg(db));
    sqlite3_finalize(raw);
    return 1;
  }
  Statement insert(raw);
  std::optional<platform::LineReader> in = openInputFile(file);
  if (!in) {
    printErr("cannot open file: %s\n", file.c_str());
    return 0;
  }
  runFixed(db, "BEGIN");
  // One line that does not fit, or a read that fails, leaves the table as it
  // was.
  runFixed(db, importLines(state, *in, raw, columns, file) ? "COMMIT" : "ROLLBACK");
  return 0;
}

void loadCommand(ShellState& state, const Args& args) {
  if (!state.extensionLoadingAllowed) {
    printErr("Error: extension loading is not available here\n");
    return;
  }
  sqlite3* db = state.connection.get();
  // Switched on for this one load of the C interface only: SQL text never
  // gets load_extension().
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
  char* error = nullptr;
  const int rc = sqlite3_load_extension(db, args[1].c_str(), args.size() > 2 ? args[2].c_str() : nullptr, &error);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  if (rc != SQLITE_OK) printErr("%s\n", error ? error : sqlite3_errmsg(db));
  sqlite3_free(error);
}

}  // namespace vorn::shell
