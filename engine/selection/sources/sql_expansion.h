// The legacy SQL Server selections ("$SQL:\..."), kept in the day slots as
// written, become the files of the databases they name at the start of the
// scan: an include puts each file straight into the scan table, an exclude
// takes it out of the queue.
//
// A selection names server\database or server\instance\database, the
// instance and the database each a plain name or a pattern between '<' and
// '>' (matched as the filters match), the database part optionally followed
// by a quote and exclusions: "-<pattern>" or "-name" (a name excludes every
// database whose name begins with it, in any case). Every file of a selected
// database is taken, its logs with its data files.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/foundation/config/settings.h"

namespace vorn {

// Expands one selection's server text with operator '+' or '-'. files grows
// by one per file selected or un-selected; exclusions holds the exclusions
// (at most 1,024) shared by the recursive steps. A syntax error (no or more
// than two backslashes, a pattern in the computer name, a name not in its
// exact form) is logged at level Error and counted in the run's selection
// errors. The errors counter's value.
uint64_t addSQLToSelections(Settings& settings, const std::string& text, char op, uint64_t& files,
                            std::vector<std::string>& exclusions, uint64_t& errors, int64_t scanTime);

// The scan's steps: every selection of today's slots that begins with a
// quote and "$SQL:\" is expanded, the includes (types 6 and 2) with op '+'
// before the walk, the excludes (types 7 and 3) with op '-' after the merge,
// so that an exclude takes out what an include of the same scan queued. The
// server text is this computer's name followed by what follows "\(local)",
// or by the text after "$SQL:" when it begins with '\'; else the text after
// "$SQL:".
void expandSqlSelections(Settings& settings, const std::array<int, kSelectionDays>& days, int dayCount,
                         int64_t scanTime, char op);

}  // namespace vorn
