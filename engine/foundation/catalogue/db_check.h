// Whether a catalogue can be read: the checks the verification before use
// and the rebuild share.
#pragma once
#include <cstdint>
#include <string>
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

// A database file, opened for reading only, passes quickCheckPasses and
// holds at least one table (an empty or missing file does not).
[[nodiscard]] bool databaseFileReadsWhole(const std::string& path);

// The first column of the first row of the query (a COUNT) on a database
// file opened for reading only; -1 when it cannot be read.
[[nodiscard]] int64_t databaseFileCount(const std::string& path, const char* sql);

// Another connection holds the database file so that it cannot be read at
// this moment (one try, no wait): a writer in the middle of its commit, or
// an exclusive lock.
[[nodiscard]] bool databaseFileHeld(const std::string& path);

}  // namespace vorn
