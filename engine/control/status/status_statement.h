// One status change as SQL: statements with '?' placeholders and their
// values. status.db runs them with the values bound; the peers that receive
// status changes as SQL text (the winsvc servers) get the text form, in which
// each value is written as a literal -- texts in double quotes with every
// double quote doubled, rates with three decimals.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/foundation/config/db_handle.h"

namespace vorn {

// A rate (MB/s) written with three decimals in the text form.
struct StatusRate {
  double value = 0;
};

using StatusValue = std::variant<int64_t, std::string, StatusRate>;

struct StatusStatement {
  std::string sql;  // one statement, ending in ';'
  std::vector<StatusValue> values;
};

class StatusText {
 public:
  // Adds a statement; the number of values must match its placeholders.
  StatusText& add(std::string sql, std::vector<StatusValue> values = {});
  bool empty() const { return statements_.empty(); }
  const std::vector<StatusStatement>& statements() const { return statements_; }

  // The peers' text: the statements with their values written in, joined by
  // one blank.
  std::string text() const;
  // Runs every statement on the database, values bound, under the handle's
  // lock and the busy rule. 0, or the SQLite code of the first statement
  // that failed (the rest still run: each is a separate fact).
  [[nodiscard]] int execute(DBHandle& db) const;

 private:
  std::vector<StatusStatement> statements_;
};

// The literal of one value in the text form.
std::string statusLiteral(const StatusValue& value);

}  // namespace vorn
