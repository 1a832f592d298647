// The foreign-key trigger generator. The schema is read through the pragma
// functions with the table names bound, every identifier written into the
// triggers is double-quoted, and the keys are checked before anything is
// generated: a key whose parent columns do not exist, cannot be inferred or
// are not unique would give triggers that refuse good rows or let bad ones in.
#include "engine/foundation/catalogue/sqlshell/genfkey.h"

#include <algorithm>
#include <map>
#include <optional>

#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/catalogue/sqlshell/sql_shell_internal.h"
#include "engine/foundation/text/text.h"

namespace vorn {

namespace {

using shell::quotedName;

// One column of a foreign key, numbered in the order the schema lists them.
struct KeyColumn {
  int row = 0;
  std::string fromColumn;
  std::optional<std::string> toColumn;
};

// Built by readKeys with one entry per key, its columns in schema order. A key is stored only
// together with its first column, which is what lets firstRow() read the front without a check.
struct ForeignKey {
  std::string fromTable, toTable, onUpdate, onDelete;
  int id = 0;
  std::vector<KeyColumn> columns;
  int firstRow() const { return columns.front().row; }
};

// What keyFault needs to know of a parent table. The primary key counts among uniqueLists, so one
// search there answers whether a set of columns is unique.
struct ParentFacts {
  std::vector<std::string> columns;
  std::vector<std::string> primaryKey;     // in key order
  std::vector<std::string> uniqueLists;    // each: quoted names sorted, joined by ","
};

struct Options {
  bool noDrop = false, ignoreErrors = false, exec = false;
};

// The separator goes before every part but the first: "a" and "b" with ", " give "a, b", and no
// parts give an empty string.
std::string join(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
  return out;
}

// Quoted names, sorted and joined by ",": how key and index column sets are
// compared.
std::string columnList(std::vector<std::string> names) {
  for (std::string& n : names) n = quotedName(n);
  // Sorting makes the order of the columns irrelevant: a key on (b, a) and an index on (a, b) both
  // give "a","b" and so compare equal.
  std::sort(names.begin(), names.end());
  return join(names, ",");
}

std::vector<std::string> mainTables(sqlite3* db) {
  std::vector<std::string> tables;
  DBStatement st(db, "SELECT name FROM main.sqlite_master WHERE type='table'");
  while (st.step() == SQLITE_ROW) tables.push_back(st.textAt(0));
  return tables;
}

std::vector<ForeignKey> readKeys(sqlite3* db) {
  std::vector<ForeignKey> keys;
  // Counts on across all tables and keys, so each key's first row is unique, and with it the
  // trigger names made from it. If the first key has two columns, it holds rows 1 and 2 and the
  // next key starts at 3, giving genfkey1 and genfkey3.
  int row = 0;
  for (const std::string& table : mainTables(db)) {
    DBStatement st(db,
                   "SELECT id, \"table\", \"from\", \"to\", on_update, on_delete "
                   "FROM pragma_foreign_key_list(?1, 'main')");
    st.bindAll(table);
    while (st.step() == SQLITE_ROW) {
      const int id = st.intAt(0);
      // The rows of one key follow each other, so a change of table or id starts a new key. The
      // table must be compared too, because SQLite numbers the ids anew for each table.
      if (keys.empty() || keys.back().fromTable != table || keys.back().id != id)
        keys.push_back({table, st.textAt(1), st.textAt(4), st.textAt(5), id, {}});
      KeyColumn column{++row, st.textAt(2), std::nullopt};
      // NULL here means that the REFERENCES clause names no parent column; keyFault later puts the
      // primary key in its place.
      if (!st.isNullAt(3)) column.toColumn = st.textAt(3);
      keys.back().columns.push_back(column);
    }
  }
  return keys;
}

// A table that does not exist gives no rows and so empty facts, which keyFault then turns into a
// fault: its named columns are not found, or there is no primary key to infer.
ParentFacts readParent(sqlite3* db, const std::string& table) {
  ParentFacts facts;
  std::map<int, std::string> keyOrder;
  DBStatement info(db, "SELECT name, pk FROM pragma_table_info(?1, 'main')");
  info.bindAll(table);
  while (info.step() == SQLITE_ROW) {
    facts.columns.push_back(info.textAt(0));
    // pk is 0 for a column outside the primary key, otherwise its position from 1. The map sorts
    // by that position: for PRIMARY KEY(b, a) in a table listing a first, the result is still b,
    // a.
    if (info.intAt(1) > 0) keyOrder[info.intAt(1)] = info.textAt(0);
  }
  for (const auto& [position, name] : keyOrder) facts.primaryKey.push_back(name);
  // Added by hand because SQLite lists no index for an INTEGER PRIMARY KEY; without this, a key
  // that references one would be reported as not unique.
  if (!facts.primaryKey.empty()) facts.uniqueLists.push_back(columnList(facts.primaryKey));
  DBStatement indexes(db, "SELECT name FROM pragma_index_list(?1, 'main') WHERE \"unique\"");
  indexes.bindAll(table);
  while (indexes.step() == SQLITE_ROW) {
    std::vector<std::string> names;
    DBStatement columns(db, "SELECT name FROM pragma_index_info(?1, 'main')");
    columns.bindAll(indexes.textAt(0));
    while (columns.step() == SQLITE_ROW) names.push_back(columns.textAt(0));
    facts.uniqueLists.push_back(columnList(names));
  }
  return facts;
}

bool containsName(const std::vector<std::string>& names, const std::string& name) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return iequalsAscii(n, name); });
}

bool hasImplicitColumn(const ForeignKey& key) {
  return std::any_of(key.columns.begin(), key.columns.end(), [](const KeyColumn& c) { return !c.toColumn; });
}

// Why the key cannot be enforced, or nothing. Fills in the parent's primary
// key for a key that names no parent column.
std::optional<std::string> keyFault(ForeignKey& key, const ParentFacts& parent) {
  for (const KeyColumn& c : key.columns)
    if (c.toColumn && !containsName(parent.columns, *c.toColumn)) return "foreign key columns do not exist";
  if (hasImplicitColumn(key) && key.columns.size() > 1) return "implicit mapping to composite primary key";
  if (hasImplicitColumn(key) && parent.primaryKey.empty()) return "implicit mapping to non-existant primary key";
  std::vector<std::string> toColumns;
  for (KeyColumn& c : key.columns) {
    // The checks above leave a single-column key and a parent with a primary key, so front()
    // exists. If that primary key is (a, b), only a is filled in, and the search below refuses the
    // key unless a is unique by itself.
    if (!c.toColumn) c.toColumn = parent.primaryKey.front();
    toColumns.push_back(*c.toColumn);
  }
  const std::string list = columnList(toColumns);
  if (std::find(parent.uniqueLists.begin(), parent.uniqueLists.end(), list) == parent.uniqueLists.end())
    return "foreign key is not unique";
  return std::nullopt;
}

// The parts of one key's triggers.
struct KeyText {
  std::vector<std::string> childColumns, parentColumns;

  // Call only after keyFault has passed the key: that is what fills in every toColumn dereferenced
  // here.
  explicit KeyText(const ForeignKey& key) {
    for (const KeyColumn& c : key.columns) {
      childColumns.push_back(c.fromColumn);
      parentColumns.push_back(*c.toColumn);
    }
  }
  // "<a> <op> <b>" for every column pair, joined.
  std::string pairs(const char* left, bool childLeft, const char* op, const char* right, const char* glue) const {
    // For child columns x, y and parent columns a, b, the call with "", false, "==", "NEW." and "
    // AND " gives "a" == NEW."x" AND "b" == NEW."y".
    std::vector<std::string> parts;
    for (size_t i = 0; i < childColumns.size(); ++i) {
      const std::string& l = childLeft ? childColumns[i] : parentColumns[i];
      const std::string& r = childLeft ? parentColumns[i] : childColumns[i];
      parts.push_back(std::string(left) + quotedName(l) + " " + op + " " + right + quotedName(r));
    }
    return join(parts, glue);
  }
  std::string quotedList(const std::vector<std::string>& names) const {
    std::vector<std::string> quoted;
    for (const std::string& n : names) quoted.push_back(quotedName(n));
    return join(quoted, ", ");
  }
};

// The body must bring its own closing semicolon, since none is added before END.
std::string trigger(const std::string& name, const std::string& event, const std::string& when,
                    const std::string& body) {
  return "CREATE TRIGGER " + name + " " + event + " WHEN\n    " + when + "\nBEGIN\n  " + body + "\nEND;\n";
}

// ABORT undoes what the refused statement has changed so far and makes it fail.
constexpr const char* kRefuse = "SELECT RAISE(ABORT, 'constraint failed');";

std::string keyTriggers(const ForeignKey& key) {
  const KeyText k(key);
  const std::string name = "genfkey" + std::to_string(key.firstRow());
  const std::string child = quotedName(key.fromTable), parent = quotedName(key.toTable);
  std::string text = "-- Triggers for foreign key mapping:\n--\n--     " + key.fromTable + "(" +
                     join(k.childColumns, ", ") + ") REFERENCES " + key.toTable + "(" + join(k.parentColumns, ", ") +
                     ")\n--     on delete " + key.onDelete + "\n--     on update " + key.onUpdate + "\n--\n";

  std::vector<std::string> notNull;
  // A child row with a NULL in any key column references nothing and is let through, as SQL
  // foreign keys do by default.
  for (const std::string& c : k.childColumns) notNull.push_back("NEW." + quotedName(c) + " IS NOT NULL");
  const std::string referencing = join(notNull, " AND ") + " AND\n    NOT EXISTS (SELECT 1 FROM " + parent +
                                  " WHERE " + k.pairs("", false, "==", "NEW.", " AND ") + ")";
  text += trigger(name + "_insert_referencing", "BEFORE INSERT ON " + child, referencing, kRefuse);
  text += trigger(name + "_update_referencing", "BEFORE UPDATE OF " + k.quotedList(k.childColumns) + " ON " + child,
                  referencing, kRefuse);

  // True only while some child row still points at the old parent values, so a parent row without
  // children can be deleted or changed freely.
  const std::string referenced =
      "EXISTS (SELECT 1 FROM " + child + " WHERE " + k.pairs("", true, "==", "OLD.", " AND ") + ")";
  const std::string matchOld = " WHERE " + k.pairs("", true, "=", "OLD.", " AND ") + ";";
  std::vector<std::string> nulls;
  for (const std::string& c : k.childColumns) nulls.push_back(quotedName(c) + " = NULL");
  const std::string setNull = "UPDATE " + child + " SET " + join(nulls, ", ") + matchOld;

  // The refusal stands unless one of the two actions below replaces it, so NO ACTION, RESTRICT and
  // SET DEFAULT all refuse.
  std::string onDelete = kRefuse;
  if (iequalsAscii(key.onDelete, "SET NULL")) onDelete = setNull;
  if (iequalsAscii(key.onDelete, "CASCADE")) onDelete = "DELETE FROM " + child + matchOld;
  text += trigger(name + "_delete_referenced", "BEFORE DELETE ON " + parent, referenced, onDelete);

  std::string onUpdate = kRefuse;
  if (iequalsAscii(key.onUpdate, "SET NULL")) onUpdate = setNull;
  if (iequalsAscii(key.onUpdate, "CASCADE"))
    onUpdate = "UPDATE " + child + " SET " + k.pairs("", true, "=", "NEW.", ", ") + matchOld;
  // This has to run AFTER the update: a cascade writes the new values into the child, whose own
  // update trigger then looks for a parent row that already holds them. A refusal still undoes the
  // parent's change.
  text += trigger(name + "_update_referenced",
                  "AFTER UPDATE OF " + k.quotedList(k.parentColumns) + " ON " + parent, referenced, onUpdate);
  return text;
}

// Generated triggers are recognised by the first seven characters of their name alone, so the
// prefix must match the one keyTriggers writes.
std::vector<std::string> dropStatements(sqlite3* db) {
  std::vector<std::string> drops;
  DBStatement st(db, "SELECT name FROM main.sqlite_master WHERE type='trigger' AND substr(name,1,7)='genfkey'");
  while (st.step() == SQLITE_ROW) drops.push_back("DROP TRIGGER main." + quotedName(st.textAt(0)) + ";");
  return drops;
}

bool readOptions(const std::vector<std::string>& args, Options& options) {
  auto fits = [](const std::string& arg, std::string_view option) {
    // "--n" is enough for "--no-drop", while "--" is too short and "--no-dropx" too long. The
    // three options differ in their third character, so the shortest prefix is already
    // unambiguous.
    return arg.size() >= 3 && arg.size() <= option.size() && option.substr(0, arg.size()) == arg;
  };
  for (const std::string& arg : args) {
    if (fits(arg, "--no-drop")) {
      options.noDrop = true;
    } else if (fits(arg, "--ignore-errors")) {
      options.ignoreErrors = true;
    } else if (fits(arg, "--exec")) {
      options.exec = true;
    } else {
      shell::printErr("unknown option: %s\n", arg.c_str());
      return false;
    }
  }
  return true;
}

// The keys that can be enforced, ordered by child table and key id; the
// faulty ones are reported (unless ignored) and counted in errors.
std::vector<ForeignKey> checkedKeys(sqlite3* db, const Options& options, int& errors) {
  std::vector<ForeignKey> good;
  for (ForeignKey& key : readKeys(db)) {
    // keyFault also completes the key in place, so the copy stored below has its parent columns
    // filled in.
    const std::optional<std::string> fault = keyFault(key, readParent(db, key.toTable));
    if (!fault) {
      good.push_back(key);
    } else if (!options.ignoreErrors) {
      shell::printErr("Error in table %s: %s\n", key.fromTable.c_str(), fault->c_str());
      ++errors;
    }
  }
  // Sorting changes only the output order; trigger names keep the row numbers given by readKeys.
  std::stable_sort(good.begin(), good.end(), [](const ForeignKey& a, const ForeignKey& b) {
    return a.fromTable != b.fromTable ? a.fromTable < b.fromTable : a.id < b.id;
  });
  return good;
}

}  // namespace

int genfkeyCommand(ShellState& state, const std::vector<std::string>& args) {
  Options options;
  if (!readOptions(args, options)) return 1;
  sqlite3* db = state.connection.get();
  int errors = 0;
  const std::vector<ForeignKey> keys = checkedKeys(db, options, errors);
  // Returning before any statement is built means that one faulty key leaves the existing triggers
  // untouched. With "--ignore-errors" the count stays 0 and the good keys go ahead.
  if (errors > 0) return errors;
  std::vector<std::string> statements;
  // The drops come first so that the names are free again when the new triggers are created.
  if (!options.noDrop) statements = dropStatements(db);
  // Each entry holds the text of all four triggers of a key, so a key is printed as one row, or
  // executed in one call.
  for (const ForeignKey& key : keys) statements.push_back(keyTriggers(key));
  state.rowCount = 0;
  for (const std::string& sql : statements) {
    if (!options.exec) {
      shell::printRow(state, {sql.c_str()}, {"sql"});
      continue;
    }
    std::string error;
    if (shell::executeSQL(state, sql, error) != SQLITE_OK) {
      shell::printErr("Error: %s\n", error.c_str());
      // A failed statement is counted but does not end the loop; the statements after it are still
      // executed.
      ++errors;
    }
  }
  return errors;
}

}  // namespace vorn
