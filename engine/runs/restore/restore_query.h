// The catalogue reads of a restore run: the file and link versions its
// selections, mode and dates take from fs.db, and what the plan reads a
// version's blocks and digest from. Internal to the restore run.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/keys/digests.h"
#include "engine/runs/restore/restore_plan_index.h"
#include "engine/runs/restore/restore_selection.h"

namespace vorn {

class DBStatement;
struct RestoreRun;

// A file version as the selection reads it from Files, with its full path.
struct FileRow {
  int64_t fileID = 0, dirID = 0, inodeID = 0, sumID = 0, date = 0, backupDate = 0, permission = 0, ver = 0;
  uint64_t bytes = 0;
  std::string path;
};

// A link version as the selection reads it from Links, with its full path.
struct LinkRow {
  int64_t linkID = 0, dirID = 0, type = 0, date = 0, backupDate = 0;
  std::string target, path;
  int64_t permission = 0;
};

// A selected file whose newest version looked at was recorded by a scan but
// never stored in a vault (inodeID 0): its full path and that version's
// modify date.
struct UnstoredFile {
  std::string path;
  int64_t date = 0;
};

// The selected files whose newest version was never stored: those not
// restored (at a point in time, or of the latest mode with no stored
// version at all), and those of the latest mode restored from their newest
// stored version instead.
struct UnstoredFiles {
  std::vector<UnstoredFile> notRestored, restoredOlder;
};

// The selected file versions in restore order, each with its full path, and
// the selected files whose newest version was never stored. 0 or the SQLite
// code (logged).
int selectFiles(RestoreRun& st, const std::string& column, const std::vector<PreparedSelection>& sels,
                std::vector<FileRow>& out, UnstoredFiles& unstored);

// The selected link versions in restore order with their full paths (a
// missing folder or name row counts as empty).
int selectLinks(RestoreRun& st, const std::string& column, const std::vector<PreparedSelection>& sels,
                std::vector<LinkRow>& out);

// The whole-file digests of Sums by sumID, read in one pass (the first row
// of a sumID names it, as the plan's query finds it).
using SumDigests = std::unordered_map<int64_t, Digest>;

// What the plan reads a version's blocks and digest from: the block maps
// and the digests read at once when the run is large enough, else the
// catalogues themselves.
struct PlanSources {
  std::vector<int> order;  // restoreSlotOrder
  RestorePlanIndexPtr index;
  SumDigests digests;
  bool digestsRead = false;
};

// Whether the plan of a version reads no catalogue: the block maps of every
// slot of the order and the digests are in memory.
bool planInMemory(const PlanSources& src);

// Reads the digests of Sums in one pass for a run of kFilesForARestorePlanIndex
// files or more whose Sums is small enough; the caller holds fs.db's read
// transaction. False (nothing kept) otherwise, or when the read fails.
bool readSumDigests(sqlite3* db, size_t files, SumDigests& out);

// The whole-file digest of a version from its Sums row: from the digests
// read at once, or with the plan's statement "SELECT i1,i2,i3,i4 FROM Sums
// WHERE sumID=?;"; an empty file has none. False when fs.db has no row for
// it.
bool versionDigest(const PlanSources& src, DBStatement* q, const FileRow& row, Digest& digest);

}  // namespace vorn
