#include "engine/runs/restore/restore_query.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_set>

#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/log/logger.h"
#include "engine/runs/backup/block_dedup.h"
#include "engine/runs/restore/restore_plan.h"
#include "engine/runs/restore/restore_run_state.h"

namespace vorn {

namespace {

// The comparison of the request's mode on the date column; the column is
// one of two fixed names and the dates are bound.
std::string dateCondition(const RestoreRequest& r, const std::string& column) {
  switch (r.mode) {
    case kRestoreBefore:
      return " AND " + column + "<=?1";
    case kRestoreSince:
      return " AND " + column + ">=?1";
    case kRestoreBetween:
      return " AND " + column + ">=?1 AND " + column + "<=?2";
    default:
      return "";
  }
}

int bindDates(DBStatement& st, const RestoreRequest& r) {
  if (r.mode == kRestoreBefore || r.mode == kRestoreSince) return st.bind(1, r.firstDate);
  if (r.mode == kRestoreBetween) {
    const int rc = st.bind(1, r.firstDate);
    return rc != 0 ? rc : st.bind(2, r.secondDate);
  }
  return 0;
}

void logQueryFailure(int rc, const std::string& sql) {
  logMessage(nullptr, kLogFatal, "Internal error (SQL %d - 3) encountered in fs.db when restoring files", rc);
  logMessage(nullptr, kLogFatal, "Offending SQL statement [%s]", sql.c_str());
}

// The folder text of a Dirs folder row, asked once per folder of the
// ordered versions. Empty when there is none.
class FolderPaths {
 public:
  explicit FolderPaths(sqlite3* db) : q_(db, "SELECT path FROM Dirs WHERE dirID=?1 AND type=0;") {}
  const std::string& of(int64_t dirID) {
    if (known_ && dirID == dirID_) return path_;
    known_ = true;
    dirID_ = dirID;
    path_.clear();
    q_.reset();
    if (q_.ok() && q_.bindAll(dirID) == 0 && q_.step() == SQLITE_ROW) path_ = q_.textAt(0);
    return path_;
  }

 private:
  DBStatement q_;
  bool known_ = false;
  int64_t dirID_ = 0;
  std::string path_;
};

// The names of a folder's files (its Dirs rows of type 1, by fileID) or
// links (type 2, by linkID), read once per folder of the ordered versions:
// one query per folder instead of one per version. An item's first row
// names it.
class FolderNames {
 public:
  FolderNames(sqlite3* db, int type)
      : q_(db, type == 1 ? "SELECT fileID,name FROM Dirs WHERE dirID=?1 AND type=1;"
                         : "SELECT linkID,name FROM Dirs WHERE dirID=?1 AND type=2;") {}
  // The item's name; empty when the folder has none for it.
  const std::string& of(int64_t dirID, int64_t itemID) {
    if (!known_ || dirID != dirID_) load(dirID);
    const auto it = names_.find(itemID);
    return it == names_.end() ? none_ : it->second;
  }

 private:
  void load(int64_t dirID) {
    known_ = true;
    dirID_ = dirID;
    names_.clear();
    q_.reset();
    if (!q_.ok() || q_.bindAll(dirID) != 0) return;
    while (q_.step() == SQLITE_ROW) names_.try_emplace(q_.int64At(0), q_.textAt(1));
  }

  DBStatement q_;
  bool known_ = false;
  int64_t dirID_ = 0;
  std::unordered_map<int64_t, std::string> names_;
  const std::string none_;
};

// The folders (Dirs rows of type 0) whose files a selection may take: each
// folder below a selection's path or on the way to it. A superset: every
// path is still matched exactly. Empty when the selections may take files
// of every folder (none given, or one of the whole tree), or when the folders
// cannot be read: the caller then reads every version.
std::optional<std::unordered_set<int64_t>> selectedFolderIDs(RestoreRun& st, const std::vector<PreparedSelection>& sels) {
  if (sels.empty()) return std::nullopt;
  std::unordered_set<int64_t> ids;
  size_t folders = 0;
  DBStatement q(st.s.catalogues.fsDB.db, "SELECT dirID,path FROM Dirs WHERE type=0;");
  if (!q.ok()) return std::nullopt;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    ++folders;
    const std::string path = q.textAt(1);
    for (const PreparedSelection& sel : sels) {
      if (path.starts_with(sel.path) || sel.path.starts_with(path)) {
        ids.insert(q.int64At(0));
        break;
      }
    }
  }
  if (rc != SQLITE_DONE || ids.size() == folders) return std::nullopt;
  return ids;
}

// A version kept by the pass over Files, with the date it is ordered by.
struct OrderedVersion {
  FileRow row;
  int64_t order = 0;  // the date column the request orders by
};

// Takes the ordered versions (by folder, file, date newest first): the newest
// of each file, or every one, whose full path the selections take. A file
// whose newest version at a point in time was never stored (inodeID 0) is
// not given back with an older content: it goes to the unstored list. In
// the latest mode such a file is given back from its newest stored version,
// the next one of its versions, and named beside it: the user learns that
// what he gets back is older than the file last seen. One with no stored
// version at all is not restored. The folder text comes from its Dirs
// folder row and the name from its name row; a version without both, or
// with either empty, is passed over as the full-path lookups pass it over.
class VersionTaker {
 public:
  VersionTaker(RestoreRun& st, const std::vector<PreparedSelection>& sels, std::vector<FileRow>& out,
               UnstoredFiles& unstored)
      : st_(st),
        sels_(sels),
        out_(out),
        unstored_(unstored),
        folders_(st.s.catalogues.fsDB.db),
        names_(st.s.catalogues.fsDB.db, 1),
        every_(st.request.mode == kRestoreEvery),
        latest_(st.request.mode == kRestoreLatest) {}

  // Is this version another of the file just taken or passed over, and so
  // not wanted unless every version is, or the stored one that a file of
  // the latest mode still waits for?
  bool passedOver(const FileRow& row) {
    const bool sameFile = !first_ && row.fileID == lastFile_ && row.dirID == lastDir_;
    if (!sameFile) settle();
    first_ = false;
    lastFile_ = row.fileID;
    lastDir_ = row.dirID;
    return sameFile && !every_ && !waiting_;
  }

  void take(FileRow row) {
    if (waiting_) {
      takeStoredAfterUnstored(std::move(row));
      return;
    }
    const std::string& name = names_.of(row.dirID, row.fileID);
    if (name.empty()) return;
    const std::string& folder = folders_.of(row.dirID);
    if (folder.empty()) return;
    row.path = folder + name;
    if (!matchesAny(row.path, sels_)) return;
    if (row.inodeID == 0) {
      UnstoredFile file{std::move(row.path), row.date};
      if (latest_) {
        newest_ = std::move(file);
        waiting_ = true;
      } else {
        unstored_.notRestored.push_back(std::move(file));
      }
      return;
    }
    keep(std::move(row));
  }

  // The pass reached its end: a file still waiting had no stored version.
  void finish() { settle(); }

 private:
  void keep(FileRow row) {
    out_.push_back(std::move(row));
    if (out_.size() == kFilesForARestorePlanIndex) startPlanIndex(st_);
  }

  // The next version of a file whose newest was never stored: an older
  // never-stored one is passed over, the first stored one is taken with
  // the newest named.
  void takeStoredAfterUnstored(FileRow row) {
    if (row.inodeID == 0) return;
    row.path = newest_.path;
    unstored_.restoredOlder.push_back(std::move(newest_));
    waiting_ = false;
    keep(std::move(row));
  }

  // The file left waits no more: none of its versions was stored.
  void settle() {
    if (!waiting_) return;
    unstored_.notRestored.push_back(std::move(newest_));
    waiting_ = false;
  }

  RestoreRun& st_;
  const std::vector<PreparedSelection>& sels_;
  std::vector<FileRow>& out_;
  UnstoredFiles& unstored_;
  FolderPaths folders_;
  FolderNames names_;
  const bool every_, latest_;
  int64_t lastFile_ = 0, lastDir_ = 0;
  bool first_ = true;
  // The latest mode's file whose newest version was never stored, until its
  // next stored version or the next file.
  bool waiting_ = false;
  UnstoredFile newest_;
};

constexpr const char* kVersionColumns = "fileID,dirID,inodeID,sumID,bytes,date,backup_date,efs_encrypted,permission,ver";

// The versions a mode looks at: those stored in a vault; at a point in time
// also those recorded but never stored that carry a date in the column, so
// that a file whose version of that time was never stored is told apart
// from one that had none; in the latest mode every one never stored, so
// that a file whose newest version was never stored is named (VersionTaker).
std::string versionsLookedAt(const RestoreRequest& r, const std::string& column) {
  if (r.mode == kRestoreBefore) return " WHERE inodeID!=-1 AND (inodeID!=0 OR " + column + ">0)";
  return r.mode == kRestoreLatest ? " WHERE inodeID!=-1" : " WHERE inodeID!=0 AND inodeID!=-1";
}

// The order of a file's versions, newest first. In the latest mode a version
// never stored that has no date in the column (one queued by a scan has no
// backup date yet) is the newest of all: it waits for the next backup.
std::string newestFirst(const RestoreRequest& r, const std::string& column) {
  if (r.mode != kRestoreLatest) return column + " DESC";
  return "(inodeID=0 AND IFNULL(" + column + ",0)<=0) DESC," + column + " DESC";
}

// The date a version is ordered by, as newestFirst orders it.
int64_t orderOf(const RestoreRequest& r, const FileRow& row, bool byBackupDate) {
  const int64_t date = byBackupDate ? row.backupDate : row.date;
  const bool waiting = r.mode == kRestoreLatest && row.inodeID == 0 && date <= 0;
  return waiting ? std::numeric_limits<int64_t>::max() : date;
}

FileRow versionAt(DBStatement& q) {
  return FileRow{q.int64At(0), q.int64At(1), q.int64At(2), q.int64At(3), q.int64At(5), q.int64At(6),
                 q.int64At(8), q.int64At(9), static_cast<uint64_t>(q.int64At(4)), {}};
}

// Every version in one query that orders them.
int selectEveryFolder(RestoreRun& st, const std::string& column, VersionTaker& taker) {
  const std::string sql = std::string("SELECT ") + kVersionColumns + " FROM Files" + versionsLookedAt(st.request, column) +
                          dateCondition(st.request, column) + " ORDER BY dirID,fileID," +
                          newestFirst(st.request, column) + ";";
  DBStatement q(st.s.catalogues.fsDB.db, sql);
  int rc = q.ok() ? bindDates(q, st.request) : q.prepareResult();
  while (rc == 0 && !stopped(st.s) && (rc = q.step()) == SQLITE_ROW) {
    rc = 0;
    FileRow row = versionAt(q);
    if (!taker.passedOver(row)) taker.take(std::move(row));
  }
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) rc = 0;
  if (rc != 0) logQueryFailure(rc, sql);
  if (rc == 0 && !stopped(st.s)) taker.finish();
  return rc;
}

// The versions of the selected folders only: one pass over Files without
// naming or ordering each version (a selection of one folder among a
// million files sorted them all), then the few kept are ordered here.
int selectSomeFolders(RestoreRun& st, const std::string& column, const std::unordered_set<int64_t>& folders,
                      VersionTaker& taker) {
  const std::string sql = std::string("SELECT ") + kVersionColumns + " FROM Files" + versionsLookedAt(st.request, column) +
                          dateCondition(st.request, column) + ";";
  const bool byBackupDate = column == "backup_date";
  std::vector<OrderedVersion> kept;
  DBStatement q(st.s.catalogues.fsDB.db, sql);
  int rc = q.ok() ? bindDates(q, st.request) : q.prepareResult();
  while (rc == 0 && !stopped(st.s) && (rc = q.step()) == SQLITE_ROW) {
    rc = 0;
    if (!folders.contains(q.int64At(1))) continue;
    FileRow row = versionAt(q);
    const int64_t order = orderOf(st.request, row, byBackupDate);
    kept.push_back({std::move(row), order});
  }
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) rc = 0;
  if (rc != 0) {
    logQueryFailure(rc, sql);
    return rc;
  }
  std::stable_sort(kept.begin(), kept.end(), [](const OrderedVersion& a, const OrderedVersion& b) {
    if (a.row.dirID != b.row.dirID) return a.row.dirID < b.row.dirID;
    if (a.row.fileID != b.row.fileID) return a.row.fileID < b.row.fileID;
    return a.order > b.order;
  });
  for (OrderedVersion& v : kept) {
    if (stopped(st.s)) break;
    if (!taker.passedOver(v.row)) taker.take(std::move(v.row));
  }
  if (!stopped(st.s)) taker.finish();
  return 0;
}

// Does fs.db hold kFilesForARestorePlanIndex versions or more? A selection
// of every folder then most likely takes that many: its block maps are read
// while the selection's query runs, not only once it has taken that many.
bool holdsVersionsForAPlanIndex(RestoreRun& st) {
  DBStatement q(st.s.catalogues.fsDB.db, "SELECT 1 FROM Files WHERE inodeID!=0 AND inodeID!=-1 LIMIT 1 OFFSET ?1;");
  return q.ok() && q.bindAll(static_cast<int64_t>(kFilesForARestorePlanIndex - 1)) == 0 && q.step() == SQLITE_ROW;
}

// Sums is read whole when it has no more than this many rows per file to
// plan; a larger one is asked file by file.
constexpr int64_t kSumsRowsPerPlannedFile = 4;

}  // namespace

int selectFiles(RestoreRun& st, const std::string& column, const std::vector<PreparedSelection>& sels,
                std::vector<FileRow>& out, UnstoredFiles& unstored) {
  auto guard = lockDB(st.s.catalogues.fsDB);
  VersionTaker taker(st, sels, out, unstored);
  const std::optional<std::unordered_set<int64_t>> folders = selectedFolderIDs(st, sels);
  if (!folders && holdsVersionsForAPlanIndex(st)) startPlanIndex(st);
  return folders ? selectSomeFolders(st, column, *folders, taker) : selectEveryFolder(st, column, taker);
}

int selectLinks(RestoreRun& st, const std::string& column, const std::vector<PreparedSelection>& sels,
                std::vector<LinkRow>& out) {
  const std::string sql = "SELECT linkID,dirID,type,target,date,backup_date,permission FROM Links WHERE linkID!=0" +
                          dateCondition(st.request, column) + " ORDER BY dirID,linkID," + column + " DESC;";
  auto guard = lockDB(st.s.catalogues.fsDB);
  DBStatement q(st.s.catalogues.fsDB.db, sql);
  FolderPaths folders(st.s.catalogues.fsDB.db);
  FolderNames names(st.s.catalogues.fsDB.db, 2);
  int rc = q.ok() ? bindDates(q, st.request) : q.prepareResult();
  const bool every = st.request.mode == kRestoreEvery;
  int64_t lastLink = 0, lastDir = 0;
  bool first = true;
  while (rc == 0 && !stopped(st.s) && (rc = q.step()) == SQLITE_ROW) {
    rc = 0;
    LinkRow row{q.int64At(0), q.int64At(1), q.int64At(2), q.int64At(4), q.int64At(5), q.textAt(3), {}, q.int64At(6)};
    const bool sameLink = !first && row.linkID == lastLink && row.dirID == lastDir;
    first = false;
    lastLink = row.linkID;
    lastDir = row.dirID;
    if (sameLink && !every) continue;
    row.path = folders.of(row.dirID) + names.of(row.dirID, row.linkID);
    if (matchesAny(row.path, sels)) out.push_back(std::move(row));
  }
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) rc = 0;
  if (rc != 0) logQueryFailure(rc, sql);
  return rc;
}

bool planInMemory(const PlanSources& src) {
  if (!src.digestsRead || src.index == nullptr) return false;
  for (int slot : src.order)
    if (!planIndexHasSlot(*src.index, slot)) return false;
  return true;
}

bool readSumDigests(sqlite3* db, size_t files, SumDigests& out) {
  out.clear();
  if (files < kFilesForARestorePlanIndex) return false;
  const int64_t rows = queryCount(db, "SELECT COUNT(*) FROM Sums;");
  if (rows < 0 || rows > kSumsRowsPerPlannedFile * static_cast<int64_t>(files)) return false;
  out.reserve(static_cast<size_t>(rows));
  DBStatement q(db, "SELECT sumID,i1,i2,i3,i4 FROM Sums;");
  int rc = q.prepareResult();
  while (rc == 0 && (rc = q.step()) == SQLITE_ROW) {
    rc = 0;
    out.try_emplace(q.int64At(0), wordsToDigest({q.int64At(1), q.int64At(2), q.int64At(3), q.int64At(4)}));
  }
  if (rc == SQLITE_DONE) return true;
  out.clear();
  return false;
}

bool versionDigest(const PlanSources& src, DBStatement* q, const FileRow& row, Digest& digest) {
  digest = Digest{};
  if (row.inodeID == kEmptyFileInode) return true;
  if (src.digestsRead) {
    const auto it = src.digests.find(row.sumID);
    if (it == src.digests.end()) return false;
    digest = it->second;
    return true;
  }
  if (q == nullptr) return false;
  q->reset();
  if (!q->ok() || q->bindAll(row.sumID) != 0 || q->step() != SQLITE_ROW) return false;
  digest = wordsToDigest({q->int64At(0), q->int64At(1), q->int64At(2), q->int64At(3)});
  return true;
}

}  // namespace vorn
