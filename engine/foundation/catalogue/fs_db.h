// fs.db: the catalogue of everything selected for backup on this computer.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/foundation/config/db_handle.h"

struct sqlite3;

namespace vorn {

// Opens (creating or upgrading) fs.db at path into h. journalType is INI
// dbjournal, onDisk INI conservememory (false: an in-memory copy, journal
// off). 0, or the SQLite code of the failed open or required step (the handle
// is then closed). ScanFileList and ScanLinkList are empty afterwards.
[[nodiscard]] int openFSDB(const std::string& path, DBHandle& h, int journalType, bool onDisk);

// Index sets rebuilt around the scan merge; each returns the last result.
// The work tables of a scan, created when missing (a complete scan drops
// its list) and emptied, whatever an interrupted scan left: 0 or the SQLite
// error. openFSDB and every scan begin with it. The scan's ScanFileList and
// ScanLinkList are the connection's temporary tables of those names, which
// shadow the stored ones (kept, empty, for the catalogue's layout): they are
// visible only through this handle, and a scan that finds nothing new
// commits nothing to fs.db.
[[nodiscard]] int prepareScanTables(DBHandle& h);
// The scan only adds rows to its ScanFileList, and building an index once
// over every row costs far less than keeping it in order through each
// insert: the scan drops the list's indexes before it fills the list, and
// makes them again before the first statement that looks the list up by
// file (a merge that decides in memory makes none). A failure leaves the
// work slower, not wrong.
[[nodiscard]] int unindexScanFileList(DBHandle& h);
[[nodiscard]] int indexScanFileList(DBHandle& h);
// Compacts fs.db ("VACUUM;"): 0 or the SQLite code. VACUUM makes the stored
// indexes again by their plain table names, which the connection's
// temporary ScanFileList shadows (the compaction would fail, "index
// ix_multi2S already exists"): that list, empty outside a scan, is dropped
// first and made again, empty, afterwards. Never during a scan.
[[nodiscard]] int compactFSDB(DBHandle& h);
// The indexes of Dirs and Files, made or dropped: every statement is tried;
// the first failure (a full disk, say), or 0.
[[nodiscard]] int createDirsIndexes(DBHandle& h);
// An index change is a catalogue write like any other: a failure is logged
// as an Error, which fails the run (a missing index slows the work down;
// the next scan makes it). rc passes through.
int reportIndexChange(const DBHandle& h, int rc);
[[nodiscard]] int dropDirsIndexes(DBHandle& h);
// Drops the Dirs indexes that a scan's walk never reads (ix5, ix4, ix6):
// its lookups go by ix2 and ix3. The walk into a catalogue without file
// rows, which adds nearly every row of Dirs, makes them again in one pass
// before its rows commit (createDirsIndexes) instead of updating each of
// them for every row. The first failure, or 0.
[[nodiscard]] int setDirsIndexesAside(DBHandle& h);
[[nodiscard]] int createFilesIndexes(DBHandle& h);
[[nodiscard]] int dropFilesIndexes(DBHandle& h);
// Whether Files holds exactly the indexes createFilesIndexes makes, as every
// merge leaves it: only then can they be dropped and made again unchanged.
[[nodiscard]] bool filesIndexesAsMerged(sqlite3* db);
// Drops the Files indexes that recording a backed-up version does not read:
// all but ix_multia, which finds the version's pending row. A backup that
// records most of the catalogue's versions makes them afresh at its end
// (createFilesIndexes) instead of updating each of them for every file; a
// run killed meanwhile leaves that to the next scan, whose clean-up makes
// any that are missing. The first failure, or 0.
[[nodiscard]] int setFilesIndexesAside(DBHandle& h);
// Makes only the Files index that recording reads (ix_multia): a merge that
// queued most of the catalogue's versions for the backup that follows leaves
// the rest to that backup, which would set them aside at once.
[[nodiscard]] int createRecordingFilesIndex(DBHandle& h);
// Whether Files holds ix_multia and none of the indexes set aside (what
// setFilesIndexesAside or createRecordingFilesIndex leave).
[[nodiscard]] bool filesIndexesAside(sqlite3* db);

// Catalogue identifiers of paths: SHA-256 of the exact UTF-16LE text, never
// case-folded (Linux names differ by case). A folder's identifier is taken
// over its text with a final '/', appended when missing. 0 with the
// identifier, or 1113 when the text is not valid UTF-8 (id 0).
[[nodiscard]] int pathID64(std::string_view path, int64_t& id);
[[nodiscard]] int folderID64(std::string_view folder, int64_t& id);

}  // namespace vorn
