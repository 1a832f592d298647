// A prepared statement that finalizes itself: the normal way to run SQL that
// carries values from outside. Values are bound, never pasted into the text.
//
//   DBStatement st(db, "SELECT i1 FROM Blocks WHERE blockID=?;");
//   st.bindAll(blockID);
//   while (st.step() == SQLITE_ROW) use(st.int64At(0));
//
// prepare and step follow the busy rule of database.h.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace vorn {

class DBStatement {
 public:
  DBStatement() = default;
  DBStatement(sqlite3* db, std::string_view sql) { (void)prepare(db, sql); }  // kept as prepareResult
  ~DBStatement() { finalize(); }
  DBStatement(DBStatement&& other) noexcept;
  DBStatement& operator=(DBStatement&& other) noexcept;
  DBStatement(const DBStatement&) = delete;
  DBStatement& operator=(const DBStatement&) = delete;

  // prepareSQL; finalizes a statement held before. The result is kept.
  [[nodiscard]] int prepare(sqlite3* db, std::string_view sql);
  [[nodiscard]] int prepareResult() const { return prepareResult_; }
  [[nodiscard]] bool ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }

  // Binds one value at a 1-based index: integers (as 64-bit), floating
  // point, text (UTF-8, copied), or nullptr for NULL. A failure is kept
  // until the next reset or prepare: the step after it returns it without
  // running, so that a statement never runs with a parameter left unbound.
  template <class T>
  int bind(int index, const T& value) {
    int rc;
    if constexpr (std::is_same_v<T, std::nullptr_t>) {
      rc = sqlite3_bind_null(stmt_, index);
    } else if constexpr (std::is_integral_v<T>) {
      rc = sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
      rc = sqlite3_bind_double(stmt_, index, static_cast<double>(value));
    } else {
      rc = bindText(index, std::string_view(value));
    }
    if (bindResult_ == SQLITE_OK) bindResult_ = rc;
    return rc;
  }
  // Binds the values to parameters 1, 2, ...; the first failure is returned
  // (and kept, as for bind).
  template <class... T>
  int bindAll(const T&... values) {
    int index = 0, rc = SQLITE_OK;
    ((rc = rc == SQLITE_OK ? bind(++index, values) : rc), ...);
    return rc;
  }

  // stepSQL: SQLITE_ROW, SQLITE_DONE or an error; a kept bind failure
  // without running.
  [[nodiscard]] int step();
  void reset();  // clears the bindings (and a kept bind failure) and rewinds, for the next row
  // As reset, but the values bound stay bound for the next row: a caller
  // that runs one statement for many rows binds only what changes.
  void rewind();
  // The last step's failure again (the step returned it): the result may be
  // dropped by a caller that saw the step's.
  int finalize();

  [[nodiscard]] int64_t int64At(int column) const { return sqlite3_column_int64(stmt_, column); }
  [[nodiscard]] int intAt(int column) const { return sqlite3_column_int(stmt_, column); }
  double doubleAt(int column) const { return sqlite3_column_double(stmt_, column); }
  [[nodiscard]] bool isNullAt(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  [[nodiscard]] std::string textAt(int column) const;

 private:
  [[nodiscard]] int bindText(int index, std::string_view text);

  sqlite3_stmt* stmt_ = nullptr;
  int prepareResult_ = SQLITE_MISUSE;
  int bindResult_ = SQLITE_OK;
};

// The first column of the first row of a query without parameters (a
// COUNT), or -1 when it failed or returned no row.
[[nodiscard]] int64_t queryCount(sqlite3* db, const char* sql);

// What eachRow does with the values of one row: false stops the read with
// an error. It may not run SQL on the connection.
using RowTake = std::function<bool(sqlite3_value** values)>;

// Hands the count values of each row of "SELECT columns from" to take, from
// SQLite's own loop, through a function registered for the read alone:
// reading the rows back one by one costs a step and two calls per value,
// each under the connection's lock, about half the time of a read of a
// million rows. Rows come in the order of the plan SQLite chooses. False
// when the read failed or take refused a row.
[[nodiscard]] bool eachRow(sqlite3* db, const char* columns, int count, const char* from, const RowTake& take);

}  // namespace vorn
