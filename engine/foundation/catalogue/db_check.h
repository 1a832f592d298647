// Whether a catalogue can be read: the checks the verification before use
// and the rebuild share.
#pragma once
#include <vector>

struct sqlite3;

namespace vorn {

// "PRAGMA quick_check(1);" answers "ok" (any case): the whole file reads
// without a problem. False for a missing connection, a failed query or any
// other answer.
[[nodiscard]] bool quickCheckPasses(sqlite3* db);

// Each query (a "SELECT COUNT(*) ..." of a main table) prepares and its first
// step gives a row or the end; the count itself is not judged.
[[nodiscard]] bool countsReadable(sqlite3* db, const std::vector<const char*>& queries);

}  // namespace vorn
