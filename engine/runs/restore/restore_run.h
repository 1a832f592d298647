// The restore run: the file versions and links that fs.db records, chosen by
// restore selections, a mode and one or two dates, brought back to their
// original paths or below a destination folder.
//
// On Linux the catalogue's paths are POSIX ('/' separated, folders ending in
// '/') and compare exactly, case and all. Below a destination every target
// is the destination followed by the catalogue path without its leading '/';
// a catalogue path with a ".", ".." or empty segment is refused. The
// destination (or, for original paths, "/") is opened once, and every
// folder below it is opened, made when missing, relative to its parent's
// descriptor and never through a symbolic link; each file, its temporary
// name, link, mode, owner and time is then made relative to its folder's
// descriptor (platform/fs/folder_nofollow.h), so that a folder another user
// swaps for a link while the restore runs leads nothing out of it. Files
// are written beside the target and renamed over it only once their size and
// SHA-256 match the catalogue (version_fetch.h). The modify time (Files.date)
// is set on every restored file. Links become symbolic links with the
// stored target text. Mode bits, owners and groups come back as
// restore_ownership.h says: files and links as they are made, the folders a
// selection covers once everything below them is restored.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/foundation/config/settings.h"

namespace vorn {

enum RestoreMode : int32_t {
  kRestoreLatest = 0,   // "-r": the newest version of each file
  kRestoreBefore = 1,   // "-rold": the newest version dated at or before the first date
  kRestoreSince = 2,    // "-rnew": the newest version dated at or after the first date
  kRestoreBetween = 3,  // "-rbet": the newest version dated within both dates (inclusive)
  kRestoreEvery = 4,    // "-rall": every version, each under a name that carries its dates
};

struct RestoreSelection {
  std::string path;  // empty: every catalogue path
  int32_t withSubfolders = 0;
};

struct RestoreRequest {
  std::string destination;  // empty: the original paths; else ends in '/'
  int64_t firstDate = 0, secondDate = 0;  // local FILETIME values, both bounds included
  std::string firstDateText, secondDateText;
  RestoreMode mode = kRestoreLatest;
  std::vector<RestoreSelection> selections;
};

// Results of loadRestoreSelections.
constexpr int kRestoreSelectionsNoFile = 1;
constexpr int kRestoreSelectionsEmpty = 2;
constexpr int kRestoreSelectionsNoMemory = 3;
constexpr int kRestoreSelectionsUnreadable = 4;

// Reads at most count + 1 selections from a file, one a line (UTF-8, or
// UTF-16LE with its byte-order mark): a line ending in " /s" or tab "/s"
// (any case) includes subfolders; one leading and one trailing double quote
// are dropped. A file named "*.tmp" is deleted once read. 0, or one of the
// results above (logged).
[[nodiscard]] int loadRestoreSelections(std::vector<RestoreSelection>& list, int count, const std::string& file);

// The target of a catalogue path: the path itself, or below the destination.
// False when the catalogue path is not absolute or has a ".", ".." or empty
// segment.
[[nodiscard]] bool restoreTargetFor(const std::string& destination, const std::string& cataloguePath,
                                    std::string& target);

// What a restore run did, in two fields, as a backup run gives it: a count
// of items is never a code.
struct [[nodiscard]] RestoreResult {
  // 0, or why the run did not restore all it was asked: the SQLite code of
  // the selection, platform::Result::Cancelled when the cancel or fatal flag
  // stopped it before its end, platform::Result::Failed when it selected
  // nothing from an empty catalogue or no file matched the selection.
  int code = 0;
  uint64_t failedItems = 0;  // files and links that failed, those never stored too
};

// Restores what the request selects. dateColumn is "date" (modify dates) or
// "backup_date"; overwrite 0 leaves an existing target alone (a line says
// so; not an error). The catalogues are read first, then the files are
// restored many at once on the restore threads (restore_threads.h), so
// their lines may come in another order than their numbers; a file that
// fails never stops the others. A file whose newest version at or before
// the first date of kRestoreBefore was never stored (a backup that did not
// reach it) is not restored with an older content: it is named in the log
// and counted as failed. One whose newest version of all was never stored
// is restored by kRestoreLatest from its newest stored version, with a
// warning that names it (not a failure), and counted as failed when it has
// no stored version (a catalogue with none at all is refused as a lost one).
RestoreResult restoreFiles(Settings& settings, const RestoreRequest& request, const std::string& dateColumn,
                           bool overwrite);

// The failures a run counts: its failed items, and one more for a code (the
// step that stopped or failed counts once, whatever its code). 0: all
// restored.
[[nodiscard]] uint64_t failureCount(const RestoreResult& result);

}  // namespace vorn
