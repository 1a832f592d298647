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
#include <string>
#include <string_view>
#include <type_traits>

namespace vorn {

class DBStatement {
 public:
  DBStatement() = default;
  DBStatement(sqlite3* db, std::string_view sql) { prepare(db, sql); }
  ~DBStatement() { finalize(); }
  DBStatement(DBStatement&& other) noexcept;
  DBStatement& operator=(DBStatement&& other) noexcept;
  DBStatement(const DBStatement&) = delete;
  DBStatement& operator=(const DBStatement&) = delete;

  // prepareSQL; finalizes a statement held before. The result is kept.
  int prepare(sqlite3* db, std::string_view sql);
  int prepareResult() const { return prepareResult_; }
  bool ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }

  // Binds one value at a 1-based index: integers (as 64-bit), floating
  // point, text (UTF-8, copied), or nullptr for NULL.
  template <class T>
  int bind(int index, const T& value) {
    if constexpr (std::is_same_v<T, std::nullptr_t>) {
      return sqlite3_bind_null(stmt_, index);
    } else if constexpr (std::is_integral_v<T>) {
      return sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
      return sqlite3_bind_double(stmt_, index, static_cast<double>(value));
    } else {
      return bindText(index, std::string_view(value));
    }
  }
  // Binds the values to parameters 1, 2, ...; the first failure is returned.
  template <class... T>
  int bindAll(const T&... values) {
    int index = 0, rc = SQLITE_OK;
    ((rc = rc == SQLITE_OK ? bind(++index, values) : rc), ...);
    return rc;
  }

  int step();   // stepSQL: SQLITE_ROW, SQLITE_DONE or an error
  int reset();  // clears the bindings and rewinds, for the next row
  int finalize();

  int64_t int64At(int column) const { return sqlite3_column_int64(stmt_, column); }
  int intAt(int column) const { return sqlite3_column_int(stmt_, column); }
  double doubleAt(int column) const { return sqlite3_column_double(stmt_, column); }
  bool isNullAt(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::string textAt(int column) const;

 private:
  int bindText(int index, std::string_view text);

  sqlite3_stmt* stmt_ = nullptr;
  int prepareResult_ = SQLITE_MISUSE;
};

// The first column of the first row of a query without parameters (a
// COUNT), or -1 when it failed or returned no row.
int64_t queryCount(sqlite3* db, const char* sql);

}  // namespace vorn
