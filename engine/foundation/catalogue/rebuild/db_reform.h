// Rebuilding a damaged catalogue database from its own content: its rows are
// dumped as SQL text with the shell's ".dump" (which reads what damage has
// left readable), read back into a fresh database with the current schema,
// and the fresh file takes the database's place.
//
// A file that is no database at all (garbage, a header overwritten) dumps
// as nothing: it is set aside like any other, and an empty database with the
// current schema takes its place.
//
// A rebuild never destroys the only copy. The new database is built under a
// temporary name beside the old one and checked; only then is the old file
// set aside under a name of its own (kept, never overwritten) and the new
// one renamed into place, so the path always holds a whole database, old or
// new. A failed rebuild leaves the database as it was and says so.
//
// Files of a rebuild, beside the database, with the local time of the
// rebuild: "<file name>.YYYYMMDDhhmmss.sql" (the dump) and
// "<file name>.YYYYMMDDhhmmss.old" (the damaged file, with its "-journal",
// "-wal" and "-shm" companions when it had any). A name already taken gets
// "-2", "-3", ... after the time stamp.
//
// The caller holds no connection to the database while it is rebuilt; two
// rebuilds never run at the same time (they wait for each other).
#pragma once
#include <ctime>
#include <string>

namespace vorn {

enum ReformResult : int {
  kReformDone = 0,
  kReformModeFailed = 2,      // the shell refused ".mode insert"; nothing touched
  kReformDumpNotCreated = 3,  // the dump file cannot be created; nothing touched
  kReformDumpFailed = 4,      // the database could not be dumped; nothing touched
  kReformCreateFailed = 5,    // the new database cannot be created; nothing touched
  kReformSwapFailed = 6,      // the old file could not be set aside or the new one put in place; old left in place
  kReformReadFailed = 7,      // the dump did not read back whole or the result fails its check; old left in place
};

// The dump and set-aside names of a rebuild of path at the given local time
// (the first candidates, before any "-2").
struct ReformFiles {
  std::string dump, setAside;
};
[[nodiscard]] ReformFiles reformFileNames(const std::string& path, const std::tm& localTime);

// Rebuild of fs.db / a vault database / status.db, each with its own schema.
// verbose writes the trace of the steps on standard error (and the shell's
// SQL errors on standard output); removeAfter deletes the dump and the
// set-aside copy after a successful rebuild. A result of ReformResult.
// keptAs, when given, receives the name the damaged status.db is kept under
// (left as it was when the rebuild fails or there was no file).
[[nodiscard]] int reformFSDB(const std::string& path, bool verbose, bool removeAfter);
[[nodiscard]] int reformVaultDB(const std::string& path, bool verbose);
[[nodiscard]] int reformStatusDB(const std::string& path, bool verbose, std::string* keptAs = nullptr);

}  // namespace vorn
