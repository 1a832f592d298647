#include "engine/foundation/catalogue/db_statement.h"

#include <memory>
#include <string>
#include <utility>

#include "engine/foundation/catalogue/database.h"

namespace vorn {

DBStatement::DBStatement(DBStatement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      prepareResult_(other.prepareResult_),
      bindResult_(other.bindResult_) {}

DBStatement& DBStatement::operator=(DBStatement&& other) noexcept {
  if (this != &other) {
    finalize();
    stmt_ = std::exchange(other.stmt_, nullptr);
    prepareResult_ = other.prepareResult_;
    bindResult_ = other.bindResult_;
  }
  return *this;
}

int DBStatement::prepare(sqlite3* db, std::string_view sql) {
  finalize();
  bindResult_ = SQLITE_OK;
  prepareResult_ = prepareSQL(db, sql, &stmt_);
  if (prepareResult_ != SQLITE_OK) finalize();
  return prepareResult_;
}

int DBStatement::step() { return bindResult_ != SQLITE_OK ? bindResult_ : stepSQL(stmt_); }

void DBStatement::reset() {
  bindResult_ = SQLITE_OK;
  if (!stmt_) return;
  sqlite3_clear_bindings(stmt_);
  sqlite3_reset(stmt_);  // repeats the last step's failure, which step() returned
}

void DBStatement::rewind() {
  bindResult_ = SQLITE_OK;
  if (stmt_) sqlite3_reset(stmt_);  // repeats the last step's failure, which step() returned
}

int DBStatement::finalize() {
  int rc = finalizeSQL(stmt_);
  stmt_ = nullptr;
  return rc;
}

std::string DBStatement::textAt(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

int DBStatement::bindText(int index, std::string_view text) {
  return sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

namespace {

// The user data of the function a read registers; SQLite owns it.
struct RowSink {
  const RowTake* take = nullptr;  // null once the read is over
};

constexpr const char* kRowFunction = "vorn_each_row";

void takeRow(sqlite3_context* context, int, sqlite3_value** values) {
  const RowTake* take = static_cast<RowSink*>(sqlite3_user_data(context))->take;
  bool taken = false;
  try {
    taken = take != nullptr && (*take)(values);
  } catch (...) {  // nothing may unwind through SQLite: the read fails
  }
  if (!taken) sqlite3_result_error(context, "row not taken", -1);
}

}  // namespace

bool eachRow(sqlite3* db, const char* columns, int count, const char* from, const RowTake& take) {
  auto owned = std::make_unique<RowSink>(RowSink{&take});
  RowSink* sink = owned.get();
  // SQLite destroys the sink when the function goes, or at once when it
  // cannot be registered.
  const int rc =
      sqlite3_create_function_v2(db, kRowFunction, count, SQLITE_UTF8 | SQLITE_DIRECTONLY, owned.release(), takeRow,
                                 nullptr, nullptr, [](void* p) { std::unique_ptr<RowSink>(static_cast<RowSink*>(p)); });
  if (rc != SQLITE_OK) return false;
  bool read = false;
  {
    DBStatement st(db, std::string("SELECT count(") + kRowFunction + "(" + columns + ")) " + from);
    read = st.ok() && st.step() == SQLITE_ROW;
  }
  // A function left behind (a statement still active refuses the removal)
  // takes no more rows.
  sink->take = nullptr;
  (void)sqlite3_create_function_v2(db, kRowFunction, count, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, nullptr, nullptr,
                                   nullptr, nullptr);
  return read;
}

int64_t queryCount(sqlite3* db, const char* sql) {
  DBStatement st(db, sql);
  return st.ok() && st.step() == SQLITE_ROW ? st.int64At(0) : -1;
}

}  // namespace vorn
