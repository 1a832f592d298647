// Opening the catalogues that a run relies on, fs.db and the vault
// databases, with a check that the file can be read, and a rebuild from its
// own content when it cannot (db_reform.h).
//
// Only the operations that use the catalogues and vaults set
// verifyCatalogues; without it the databases are opened as they are. A file
// below 256 MiB gets the full check ("PRAGMA quick_check(1);"), a larger one
// the fast check (its main tables can be counted), so that the start of a
// run stays short for large catalogues.
//
// The full check reads every page, which costs an unchanged run more than
// its scan: it is made once a day per file (the time of the last one that
// passed is kept in the program's value store under "Catalogue checks"),
// and always when the file's last writer did not end cleanly (a rollback
// journal with its header, or a write-ahead log, left beside it). Between
// full checks a file gets the fast check. status.db, which stays small, gets
// the full check on every open. A statement that later meets damage on a
// catalogue opened here drops the file's passed full check, so that the next
// verified open checks it whole and rebuilds it.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/foundation/config/db_handle.h"

#include "engine/foundation/config/settings.h"
#include "platform/result_codes.h"

namespace vorn {


// Files of this size and more get the fast check.
constexpr uint64_t kFullCheckLimitBytes = 268435456;
// How long a passed full check stands for a file that ended cleanly.
constexpr int64_t kFullCheckLifeSeconds = 86400;
// A rollback journal larger than this is not read for its header: it
// counts as left by an unclean end.
constexpr uint64_t kJournalReadLimit = 1 << 20;

// The result of a verified open whose catalogue is damaged and could not be
// rebuilt (the damaged file is left where it was).
constexpr int kCatalogueUnusable = 11;
// An exception was trapped.
constexpr int kCatalogueTrapped = platform::code(platform::Result::CatalogueTrapped);

// openFSDB / openVaultDB (journalType is INI dbjournal, onDisk INI
// conservememory), then, with verifyCatalogues, the check: a sound file
// gives the result of the open (0); a damaged one (a failed open counts) is
// rebuilt and opened again, giving that open's result; one that cannot be
// rebuilt gives kCatalogueUnusable with the handle closed and an error in
// the log.
[[nodiscard]] int openFSDBVerified(const RunState& run, const std::string& path, DBHandle& h, int journalType,
                                   bool onDisk);
[[nodiscard]] int openVaultDBVerified(const RunState& run, const std::string& path, DBHandle& h, int journalType,
                                      bool onDisk);

// The files of catalogues opened above that a statement found damaged since
// the last call, each once; the list is then empty.
[[nodiscard]] std::vector<std::string> takeDamagedCatalogues();

// The vault databases that a verified open since the last call found
// missing (and so created empty) or rebuilt from a damaged file, each once;
// the list is then empty. Their rows may be fewer than the vault's own copy
// holds, which is taken back before anything is written over it.
[[nodiscard]] std::vector<std::string> takeRenewedVaultDatabases();

// Rebuilds the catalogue h has open, fs.db or (vault) a vault database, after
// a statement found it damaged: the connection is dropped without writing it
// back, and the file is opened verified again, checked whole, and rebuilt
// when the check fails (the damaged file kept beside it). rebuilt says
// whether it was. The result of the verified open.
[[nodiscard]] int reopenDamagedCatalogue(const RunState& run, DBHandle& h, bool vault, int journalType, bool onDisk,
                                         bool& rebuilt);

// openStatusDB, then the full check whatever verifyCatalogues says: every
// session of a run is recorded there. status.db is the run history, never
// a reason to stop a run: one held by another program is waited for under
// the busy rule (a Warning says so as the wait begins), and a damaged one is
// rebuilt from what it still holds, the damaged file kept beside it under a
// dated name that a Warning names (db_reform.h). kCatalogueUnusable with the
// handle closed when it is still held after the wait, or cannot be rebuilt.
[[nodiscard]] int openStatusDBVerified(const std::string& path, DBHandle& h);

// The name this process's openStatusDBVerified last kept a damaged status.db
// under, taken: empty when none was made anew since the last call. The run
// records it in its session once that is open (the file was made anew
// before any session could hold it).
std::string takeStatusDBKeptAs();

// The line that says status.db was made anew, as the run's session records
// it and prints it for whoever started the engine (the scheduling service
// looks for kStatusDBMadeAnewPrefix at the start of a line of its output).
constexpr const char* kStatusDBMadeAnewPrefix = "status.db was damaged: it is kept as ";
std::string statusDBMadeAnewText(const std::string& keptAs);

}  // namespace vorn
