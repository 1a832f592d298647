// The SQL shell's ".genfkey": for every foreign key of the main database,
// four triggers that enforce it (a child row must reference an existing
// parent row; deleting or changing a parent row follows the key's ON DELETE
// and ON UPDATE action: SET NULL, CASCADE, anything else refused). The
// triggers are printed through the shell's output mode as rows of one
// column "sql", or executed at once.
#pragma once
#include <string>
#include <vector>

#include "engine/foundation/catalogue/sqlshell/sql_shell.h"

namespace vorn {

// args: options, each a prefix of at least three characters of "--no-drop"
// (keep the triggers an earlier run generated), "--ignore-errors" (skip
// faulty keys silently) or "--exec" (execute instead of printing). A key
// that cannot be enforced is reported as "Error in table %s: %s" on standard
// error, and then nothing is printed or executed. The number of errors
// counted (an unknown option counts as one).
[[nodiscard]] int genfkeyCommand(ShellState& state, const std::vector<std::string>& args);

}  // namespace vorn
