/*
 * Turns one status change into two forms: statements run on SQLite with bound values, and a single
 * text with the values written in. Both forms walk the statements in the order they were added and
 * give the n-th value to the n-th '?'. Execution holds the handle's lock and groups the statements
 * in one transaction, so the result has to combine statement failures with the commit's.
 */
#include "engine/control/status/status_statement.h"

#include <sqlite3.h>

#include <cstdio>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"

namespace vorn {

namespace {

[[nodiscard]] int bindValue(DBStatement& st, int index, const StatusValue& value) {
  if (const auto* number = std::get_if<int64_t>(&value)) return st.bind(index, *number);
  if (const auto* rate = std::get_if<StatusRate>(&value)) return st.bind(index, rate->value);
  return st.bind(index, std::get<std::string>(value));
}

[[nodiscard]] int executeOne(sqlite3* db, const StatusStatement& statement) {
  DBStatement st(db, statement.sql);
  // SQLite can report SQLITE_OK and still yield no statement, as it does for blank text;
  // SQLITE_ERROR keeps that from passing as success.
  if (!st.ok()) return st.prepareResult() != SQLITE_OK ? st.prepareResult() : SQLITE_ERROR;
  for (size_t i = 0; i < statement.values.size(); ++i) {
    int rc = bindValue(st, static_cast<int>(i + 1), statement.values[i]);
    if (rc != SQLITE_OK) return rc;
  }
  int rc = st.step();
  return rc == SQLITE_DONE || rc == SQLITE_ROW ? 0 : rc;
}

}  // namespace

StatusText& StatusText::add(std::string sql, std::vector<StatusValue> values) {
  statements_.push_back({std::move(sql), std::move(values)});
  return *this;
}

std::string statusLiteral(const StatusValue& value) {
  if (const auto* number = std::get_if<int64_t>(&value)) return std::to_string(*number);
  if (const auto* rate = std::get_if<StatusRate>(&value)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%0.03f", rate->value);
    return buf;
  }
  return "\"" + doubleQuotesSQL(std::get<std::string>(value)) + "\"";
}

std::string StatusText::text() const {
  std::string out;
  for (const StatusStatement& statement : statements_) {
    if (!out.empty()) out += ' ';
    size_t next = 0;
    for (char c : statement.sql) {
      // Only the template is scanned, so a '?' inside a value is not replaced in turn: "a=?,b=?;"
      // with 5 and the text x? gives a=5,b="x?";
      if (c == '?' && next < statement.values.size())
        out += statusLiteral(statement.values[next++]);
      else
        out += c;
    }
  }
  return out;
}

int StatusText::execute(DBHandle& db) const {
  auto guard = lockDB(db);
  if (db.db == nullptr) return SQLITE_MISUSE;
  // The statements of one text reach status.db in one commit, with one set
  // of flushes; inside a writer's own transaction they join it.
  DBTransaction tx(db);
  int first = 0;
  for (const StatusStatement& statement : statements_) {
    int rc = executeOne(db.db, statement);
    if (rc != 0 && first == 0) first = rc;
  }
  // A lost group outweighs a failed statement: rows written before this
  // text are gone too.
  const int committed = tx.commit();
  // If a statement failed with SQLITE_ERROR, that code is returned unless the commit gives
  // SQLITE_ABORT; if none failed, the commit's result is returned.
  return first != 0 && committed != SQLITE_ABORT ? first : committed;
}

}  // namespace vorn
