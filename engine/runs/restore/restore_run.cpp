#include "engine/runs/restore/restore_run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/catalogue/fs_db_lookups.h"
#include "engine/foundation/catalogue/fs_db_scan_rows.h"
#include "engine/foundation/config/paths.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/log/step_times.h"
#include "engine/foundation/config/summaries.h"
#include "engine/foundation/config/own_files.h"
#include "engine/foundation/text/text.h"
#include "engine/foundation/time/file_time.h"
#include "engine/runs/backup/block_dedup.h"
#include "engine/runs/restore/folder_runs.h"
#include "engine/runs/restore/restore_ownership.h"
#include "engine/runs/restore/restore_lines.h"
#include "engine/runs/restore/restore_plan_index.h"
#include "engine/runs/restore/restore_threads.h"
#include "engine/runs/restore/version_fetch.h"
#include "engine/selection/scan/scan_links.h"
#include "platform/errors.h"
#include "platform/fs/file_owner.h"
#include "platform/fs/file_restore.h"
#include "platform/fs/folder_nofollow.h"
#include "platform/fs/files.h"
#include "platform/host/identity.h"

namespace vorn {

namespace {

// A selection ready for matching: folders end in '/'.
struct PreparedSelection {
  std::string path;
  bool withSubfolders = false;
  bool namesFile = false;
};

struct FileRow {
  int64_t fileID = 0, dirID = 0, inodeID = 0, sumID = 0, date = 0, backupDate = 0, permission = 0, ver = 0;
  uint64_t bytes = 0;
  std::string path;
};

struct LinkRow {
  int64_t linkID = 0, dirID = 0, type = 0, date = 0, backupDate = 0;
  std::string target, path;
  int64_t permission = 0;
};

// The open folders of a run: its destination (for original paths "/"),
// opened once by a walk from "/" and made when missing, and each folder
// below it opened (made when missing) relative to its parent's descriptor,
// never by its path. A folder that another user swaps for a link while the
// run goes on then stops the items of that folder instead of leading them
// out of the destination; below a destination no link is followed at all,
// on the way to it and to original paths only the links root (or the
// restoring user) made in folders no one else may change. The descriptors
// of the folders opened last are kept (the restore threads take a folder at
// a time), at most kOpenFoldersKept besides the destination's.
class FolderCache {
 public:
  using Handle = std::shared_ptr<const platform::OpenFolder>;

  explicit FolderCache(const std::string& destination)
      : root_(destination.empty() ? std::string() : folderNormalForm(destination)),
        below_(destination.empty() ? platform::LinksOnTheWay::kMadeByTrustedUsers : platform::LinksOnTheWay::kNone) {
    if (root_ == "/") root_.clear();
  }

  // The folder (an absolute path without a closing '/', at or below the
  // destination), made first with its missing parents when create is set.
  // None, with the Windows error, when it cannot be reached that way.
  Handle open(const std::string& folder, bool create, uint32_t& error) {
    error = 0;
    if (folder == root_) return openRoot(create, error);
    if (folder.size() <= root_.size() || folder.compare(0, root_.size(), root_) != 0 || folder[root_.size()] != '/') {
      error = platform::kErrorBadPathName;
      return nullptr;
    }
    {
      std::lock_guard<std::mutex> g(lock_);
      if (const auto it = open_.find(folder); it != open_.end()) return it->second;
    }
    const size_t cut = folder.find_last_of('/');
    const Handle parent = open(folder.substr(0, cut), create, error);
    if (parent == nullptr) return nullptr;
    platform::OpenFolder child = platform::openChildFolder(*parent, folder.substr(cut + 1), create, 0755, below_, error);
    if (!child.isOpen()) return nullptr;
    return keep(folder, std::move(child));
  }

 private:
  static constexpr size_t kOpenFoldersKept = 128;

  Handle openRoot(bool create, uint32_t& error) {
    std::lock_guard<std::mutex> g(lock_);
    if (rootHandle_ == nullptr) {
      platform::OpenFolder root = platform::openFolderPath(root_.empty() ? "/" : root_, create, 0755,
                                                           platform::LinksOnTheWay::kMadeByTrustedUsers, error);
      if (!root.isOpen()) return nullptr;
      rootHandle_ = std::make_shared<const platform::OpenFolder>(std::move(root));
    }
    return rootHandle_;
  }

  Handle keep(const std::string& folder, platform::OpenFolder opened) {
    std::lock_guard<std::mutex> g(lock_);
    const auto [it, added] = open_.try_emplace(folder, nullptr);
    if (!added) return it->second;  // another thread opened it meanwhile
    it->second = std::make_shared<const platform::OpenFolder>(std::move(opened));
    Handle kept = it->second;
    order_.push_back(folder);
    while (order_.size() > kOpenFoldersKept) {
      open_.erase(order_.front());
      order_.pop_front();
    }
    return kept;
  }

  std::string root_;  // empty for "/"
  platform::LinksOnTheWay below_;
  std::mutex lock_;
  Handle rootHandle_;
  std::unordered_map<std::string, Handle> open_;
  std::deque<std::string> order_;  // the keys of open_, oldest first
};

// What the plan found for a file version before any restore thread starts.
enum class JobState { kReady, kSkipped, kFailed };

// One file version of the work list; a restore thread owns it while it
// restores it.
struct FileJob {
  FileRow row;
  uint64_t number = 0;  // the item's number in the run's lines
  JobState state = JobState::kFailed;  // until planned
  std::string target;
  VersionToRestore version;
  int slot = -1;
  std::vector<BlockFetch> blocks;
};

// The block maps for the plan, read on a thread of their own while fs.db is
// still being read: from the start of a selection of every folder of a
// catalogue large enough for them, else once the selection has reached
// enough files.
// The thread is joined before the plan starts, or when the run ends.
struct EarlyPlanIndex {
  std::thread loader;
  RestorePlanIndexPtr index;
  ~EarlyPlanIndex() {
    if (loader.joinable()) loader.join();
  }
};

struct RestoreRun {
  RestoreRun(Settings& settings, const RestoreRequest& r, bool o)
      : s(settings), request(r), overwrite(o), asRoot(platform::isRoot()), folders(r.destination) {}
  Settings& s;
  const RestoreRequest& request;
  bool overwrite = true;
  bool asRoot = false;  // owners and groups are given back only then
  // Guards counters, restored and bytesRestored, which the restore threads
  // share.
  std::mutex lock;
  RestoreCounters counters;
  uint64_t restored = 0, bytesRestored = 0, lastNumber = 0;
  FolderCache folders;
  RestoreLines lines;  // the "restored" line of each item, written in batches
  EarlyPlanIndex early;
  // Every version's name (mode 4): what each name holds, so that two
  // versions whose dates share their second are kept apart.
  std::mutex namesLock;
  std::map<std::string, std::string> versionNames;
};

// Reads the block maps as the plan would, each vault database inside a read
// transaction, once a run; a system that refuses the thread leaves them to
// the plan.
void startPlanIndex(RestoreRun& st) {
  if (st.early.loader.joinable()) return;
  try {
    st.early.loader = std::thread([&st] {
      const StepTimer timer("restore: block maps read for the plan");
      const std::vector<int> order = restoreSlotOrder(st.s);
      std::vector<std::unique_ptr<DBTransaction>> reads;
      for (int slot : order)
        reads.push_back(std::make_unique<DBTransaction>(st.s.catalogues.vaultDB[static_cast<size_t>(slot)]));
      st.early.index = loadRestorePlanIndex(st.s, order, kFilesForARestorePlanIndex);
    });
  } catch (const std::system_error&) {
    // The plan reads them.
  }
}

bool stopped(const Settings& s) { return s.run.cancelFlag.load() != 0 || s.run.fatalFlag.load() != 0; }

// ---- selections ----

bool endsWithSubfolderMark(const std::string& line) {
  if (line.size() <= 3) return false;
  const char before = line[line.size() - 3];
  return (before == ' ' || before == '\t') && line[line.size() - 2] == '/' &&
         (line.back() == 's' || line.back() == 'S');
}

void trimBlanks(std::string& text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
}

RestoreSelection selectionFromLine(std::string line) {
  RestoreSelection sel;
  trimBlanks(line);
  if (endsWithSubfolderMark(line)) {
    sel.withSubfolders = 1;
    line.resize(line.size() - 3);
    trimBlanks(line);
  }
  if (!line.empty() && line.front() == '"') line.erase(0, 1);
  if (!line.empty() && line.back() == '"') line.pop_back();
  sel.path = std::move(line);
  return sel;
}

// The file's text as UTF-8: UTF-16LE when it says so, else taken as UTF-8.
std::string selectionsText(const std::string& bytes, const std::string& file) {
  if (looksLikeUtf16le(bytes)) {
    std::string text;
    if (utf16leBytesToUtf8(bytes, text) == 0) return text;
  }
  if (!isValidUtf8(bytes))
    logMessage(file.c_str(), kLogError,
               "B: restore selections file [%s] (%zu) does not appear to be UTF8 or Unicode, attempting to proceed "
               "anyways (MSDN code: %d, reason: %s)",
               file.c_str(), bytes.size(), 1113, "Invalid Unicode was found in a string.");
  return bytes;
}

bool endsWithTmp(const std::string& file) {
  return file.size() >= 4 && iequalsAscii(std::string_view(file).substr(file.size() - 4), ".tmp");
}

// A selection of a folder ends in '/'; one that names a file is marked.
PreparedSelection prepareSelection(Settings& s, const RestoreSelection& sel, size_t index) {
  PreparedSelection p{sel.path, sel.withSubfolders != 0, false};
  if (p.path.empty()) {
    p.path = "/";
  } else if (isDirectory(p.path) != 0) {
    if (p.path.back() != '/') p.path += '/';
  } else {
    int found = 0;
    const std::string asFolder = p.path.back() == '/' ? p.path : p.path + "/";
    const int rc = findPathInFSDB(s, asFolder, found);
    logMessage(nullptr, kLogRestore, "TESTING[%zu] Selection [%s] rec:%d", index, asFolder.c_str(), sel.withSubfolders);
    if (rc != 0 || found != 0) {
      p.path = asFolder;
    } else {
      if (!p.withSubfolders && p.path.size() > 1 && p.path.back() == '/') p.path.pop_back();
      p.namesFile = true;
    }
  }
  logMessage(nullptr, kLogInfo, "Apple Selection [%s]", p.path.c_str());
  logMessage(nullptr, kLogRestore, p.withSubfolders ? "Selection [%s] with subfolders" : "Selection [%s] without subfolders",
             p.path.c_str());
  return p;
}

// Linux names compare exactly: a selection never matches a path that differs
// from it only in case.
bool matchesSelection(const std::string& path, const PreparedSelection& sel) {
  if (sel.namesFile ? path.size() != sel.path.size() : path.size() < sel.path.size()) return false;
  if (path.compare(0, sel.path.size(), sel.path) != 0) return false;
  if (!sel.withSubfolders && path.size() != sel.path.size())
    return path.find('/', sel.path.size()) == std::string::npos;
  return true;
}

bool matchesAny(const std::string& path, const std::vector<PreparedSelection>& selections) {
  for (const PreparedSelection& sel : selections)
    if (matchesSelection(path, sel)) return true;
  return false;
}

// ---- queries ----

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
// not given back with an older content: it goes to the unstored list. The
// folder text comes from its Dirs folder row and the name from its name row;
// a version without both, or with either empty, is passed over as the
// full-path lookups pass it over.
class VersionTaker {
 public:
  VersionTaker(RestoreRun& st, const std::vector<PreparedSelection>& sels, std::vector<FileRow>& out,
               std::vector<std::string>& unstored)
      : st_(st),
        sels_(sels),
        out_(out),
        unstored_(unstored),
        folders_(st.s.catalogues.fsDB.db),
        names_(st.s.catalogues.fsDB.db, 1),
        every_(st.request.mode == kRestoreEvery) {}

  // Is this version another of the file just taken or passed over, and so
  // not wanted unless every version is?
  bool passedOver(const FileRow& row) {
    const bool sameFile = !first_ && row.fileID == lastFile_ && row.dirID == lastDir_;
    first_ = false;
    lastFile_ = row.fileID;
    lastDir_ = row.dirID;
    return sameFile && !every_;
  }

  void take(FileRow row) {
    const std::string& name = names_.of(row.dirID, row.fileID);
    if (name.empty()) return;
    const std::string& folder = folders_.of(row.dirID);
    if (folder.empty()) return;
    row.path = folder + name;
    if (!matchesAny(row.path, sels_)) return;
    if (row.inodeID == 0) {
      unstored_.push_back(std::move(row.path));
      return;
    }
    out_.push_back(std::move(row));
    if (out_.size() == kFilesForARestorePlanIndex) startPlanIndex(st_);
  }

 private:
  RestoreRun& st_;
  const std::vector<PreparedSelection>& sels_;
  std::vector<FileRow>& out_;
  std::vector<std::string>& unstored_;
  FolderPaths folders_;
  FolderNames names_;
  const bool every_;
  int64_t lastFile_ = 0, lastDir_ = 0;
  bool first_ = true;
};

constexpr const char* kVersionColumns = "fileID,dirID,inodeID,sumID,bytes,date,backup_date,efs_encrypted,permission,ver";

// The versions a mode looks at: those stored in a vault; at a point in time
// also those recorded but never stored that carry a date in the column, so
// that a file whose version of that time was never stored is told apart
// from one that had none (VersionTaker).
std::string versionsLookedAt(const RestoreRequest& r, const std::string& column) {
  return r.mode == kRestoreBefore ? " WHERE inodeID!=-1 AND (inodeID!=0 OR " + column + ">0)"
                                  : " WHERE inodeID!=0 AND inodeID!=-1";
}

FileRow versionAt(DBStatement& q) {
  return FileRow{q.int64At(0), q.int64At(1), q.int64At(2), q.int64At(3), q.int64At(5), q.int64At(6),
                 q.int64At(8), q.int64At(9), static_cast<uint64_t>(q.int64At(4)), {}};
}

// Every version in one query that orders them.
int selectEveryFolder(RestoreRun& st, const std::string& column, VersionTaker& taker) {
  const std::string sql = std::string("SELECT ") + kVersionColumns + " FROM Files" + versionsLookedAt(st.request, column) +
                          dateCondition(st.request, column) + " ORDER BY dirID,fileID," + column + " DESC;";
  DBStatement q(st.s.catalogues.fsDB.db, sql);
  int rc = q.ok() ? bindDates(q, st.request) : q.prepareResult();
  while (rc == 0 && !stopped(st.s) && (rc = q.step()) == SQLITE_ROW) {
    rc = 0;
    FileRow row = versionAt(q);
    if (!taker.passedOver(row)) taker.take(std::move(row));
  }
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) rc = 0;
  if (rc != 0) logQueryFailure(rc, sql);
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
    const int64_t order = byBackupDate ? row.backupDate : row.date;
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
  return 0;
}

// Does fs.db hold kFilesForARestorePlanIndex versions or more? A selection
// of every folder then most likely takes that many: its block maps are read
// while the selection's query runs, not only once it has taken that many.
bool holdsVersionsForAPlanIndex(RestoreRun& st) {
  DBStatement q(st.s.catalogues.fsDB.db, "SELECT 1 FROM Files WHERE inodeID!=0 AND inodeID!=-1 LIMIT 1 OFFSET ?1;");
  return q.ok() && q.bindAll(static_cast<int64_t>(kFilesForARestorePlanIndex - 1)) == 0 && q.step() == SQLITE_ROW;
}

// The selected file versions in restore order, each with its full path, and
// the paths of the selected files whose version was never stored. 0 or the
// SQLite code (logged).
int selectFiles(RestoreRun& st, const std::string& column, const std::vector<PreparedSelection>& sels,
                std::vector<FileRow>& out, std::vector<std::string>& unstored) {
  auto guard = lockDB(st.s.catalogues.fsDB);
  VersionTaker taker(st, sels, out, unstored);
  const std::optional<std::unordered_set<int64_t>> folders = selectedFolderIDs(st, sels);
  if (!folders && holdsVersionsForAPlanIndex(st)) startPlanIndex(st);
  return folders ? selectSomeFolders(st, column, *folders, taker) : selectEveryFolder(st, column, taker);
}

// The selected link versions in restore order with their full paths (a
// missing folder or name row counts as empty).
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
bool planInMemory(const PlanSources& src) {
  if (!src.digestsRead || src.index == nullptr) return false;
  for (int slot : src.order)
    if (!planIndexHasSlot(*src.index, slot)) return false;
  return true;
}

// Sums is read whole when it has no more than this many rows per file to
// plan; a larger one is asked file by file.
constexpr int64_t kSumsRowsPerPlannedFile = 4;

// Reads the digests of Sums in one pass for a run of kFilesForARestorePlanIndex
// files or more whose Sums is small enough; the caller holds fs.db's read
// transaction. False (nothing kept) otherwise, or when the read fails.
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

// The whole-file digest of a version from its Sums row: from the digests
// read at once, or with the plan's statement "SELECT i1,i2,i3,i4 FROM Sums
// WHERE sumID=?;"; an empty file has none. False when fs.db has no row for
// it.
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

// ---- targets ----

std::string dateText(const char* label, int64_t fileTime) {
  const CivilTime t = civilFromFileTime(fileTime);
  char text[64];
  std::snprintf(text, sizeof text, "%s_%04d_%02d_%02d_%02d_%02d_%02d", label, t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}

// Mode 4 keeps each version apart: "<backup date>_<modify date>_<name>".
// Dates are named to the second: a second version of the same second that
// holds something else (held: its content or link target) takes
// "<dates>_2_<name>", a third "_3", and so on, so none is written over
// another.
std::string withDatesInName(RestoreRun& st, const std::string& path, int64_t date, int64_t backupDate,
                            const std::string& held) {
  const std::string dates = dateText("backup_date", backupDate) + "_" + dateText("modify_date", date);
  const size_t cut = path.find_last_of('/');
  const std::string folder = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  std::lock_guard<std::mutex> guard(st.namesLock);
  for (int n = 1;; ++n) {
    const std::string tag = n == 1 ? dates : dates + "_" + std::to_string(n);
    std::string named = cut == std::string::npos ? path + "_" + tag : folder + tag + "_" + name;
    const auto [it, added] = st.versionNames.try_emplace(named, held);
    if (added || it->second == held) return named;
  }
}

bool safeSegments(std::string_view relative) {
  if (relative.empty() || relative.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view seg = relative.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

// The open folder of a target, made with the folders on the way to it when
// missing: below the destination each is a plain folder, never a link. None
// (error set) when it cannot be reached so.
FolderCache::Handle targetFolder(RestoreRun& st, const std::string& target, uint32_t& error) {
  return st.folders.open(target.substr(0, target.find_last_of('/')), true, error);
}

// The checked target of an item, its folder made. False (an error logged)
// when it cannot be placed.
bool placeTarget(RestoreRun& st, const std::string& path, int64_t date, int64_t backupDate, const std::string& held,
                 std::string& target) {
  const std::string named =
      st.request.mode == kRestoreEvery ? withDatesInName(st, path, date, backupDate, held) : path;
  if (!restoreTargetFor(st.request.destination, named, target)) {
    logMessage(path.c_str(), kLogError, "catalogue path [%s] cannot be restored: it would leave the folder it belongs in",
               path.c_str());
    return false;
  }
  return true;
}

bool skippedAsPresent(RestoreRun& st, const std::string& target, uint64_t number) {
  if (st.overwrite || !platform::statPath(target).exists) return false;
  const int width = static_cast<int>(std::to_string(st.counters.totalCount).size());
  logMessage(nullptr, kLogRestore,
             "   [%*llu] \"%s\" skipped since already present and restore overwrite option was set to false", width,
             static_cast<unsigned long long>(number), target.c_str());
  return true;
}

// ---- files ----

// The plan of one file version: its target, and the checks that need no
// restore thread. On the planning thread inside the catalogues' read
// transactions, or, when the plan reads no catalogue (planInMemory), on
// whichever thread took it. A failure is logged here; the job then only
// counts.
void planFile(RestoreRun& st, const PlanSources& src, DBStatement* sums, FileJob& job) {
  const FileRow& row = job.row;
  job.state = JobState::kFailed;
  if (!placeTarget(st, row.path, row.date, row.backupDate, "f" + std::to_string(row.inodeID), job.target)) return;
  if (skippedAsPresent(st, job.target, job.number)) {
    job.state = JobState::kSkipped;
    return;
  }
  VersionToRestore& v = job.version;
  v.target = job.target;
  v.displayName = row.path;
  v.inodeID = row.inodeID;
  v.bytes = row.bytes;
  v.modifyTime = row.date;
  v.ownership = ownershipToRestore(row.permission, st.asRoot);
  if (row.ver != 1) {
    logMessage(row.path.c_str(), kLogError,
               "version of [%s] is in the older layout of one encrypted file, which this build cannot restore",
               row.path.c_str());
    return;
  }
  if (!versionDigest(src, sums, row, v.digest)) {
    logMessage(row.path.c_str(), kLogError, "no whole-file digest for sumID [%lld] of [%s]; it cannot be checked",
               static_cast<long long>(row.sumID), row.path.c_str());
    return;
  }
  if (planVersionBlocks(st.s, src.order, v, job.slot, job.blocks, src.index.get()) != 0) return;
  job.state = JobState::kReady;
}

// Where the plan of each job stands.
enum JobPlan : uint8_t { kUnplanned = 0, kPlanning = 1, kPlanned = 2 };

// How far the plan has come: the restore threads start on the first files
// while the rest are still being planned. The planning thread plans the
// jobs in order; once its sources are in memory (planInMemory), a restore
// thread that comes to a job not yet taken plans it itself, so the plan
// runs on every thread that would wait for it. A thread whose job is
// planned reads its state without the lock; only one that must wait takes
// it, and waiters are woken only when there are some.
struct PlanProgress {
  explicit PlanProgress(size_t jobs) : states(std::make_unique<std::atomic<uint8_t>[]>(jobs)) {}
  std::mutex lock;
  std::condition_variable more;
  std::unique_ptr<std::atomic<uint8_t>[]> states;  // JobPlan of each job
  std::atomic<size_t> planned{0};
  std::atomic<bool> ended{false};
  std::atomic<bool> anyThread{false};  // sources complete and in memory
  std::atomic<int> waiting{0};
  PlanSources sources;  // fixed once anyThread is set
};

void wakeWaiters(PlanProgress& progress) {
  // Taken so that no waiter is between its test and its wait.
  { std::lock_guard<std::mutex> g(progress.lock); }
  progress.more.notify_all();
}

// Waiting threads are woken once per this many planned files (and at the
// end, and for each job planned after it), not once per file: each wake-up
// takes every waiter through the lock.
constexpr size_t kPlannedPerWakeUp = 32;

// Takes the job to plan unless another thread has. True when taken.
bool claimPlan(PlanProgress& progress, size_t index) {
  uint8_t unplanned = kUnplanned;
  return progress.states[index].compare_exchange_strong(unplanned, kPlanning);
}

// Plans a job the caller has claimed and publishes it.
void planClaimed(RestoreRun& st, PlanProgress& progress, DBStatement* sums, FileJob& job, size_t index) {
  planFile(st, progress.sources, sums, job);
  progress.states[index].store(kPlanned);
  const size_t planned = progress.planned.fetch_add(1) + 1;
  if (progress.waiting.load() != 0 && (planned % kPlannedPerWakeUp == 0 || progress.ended.load()))
    wakeWaiters(progress);
}

// What a thread that needs a job finds: planned, its own to plan (claimed
// for it), or never to be planned (the plan stopped).
enum class PlanTurn { kPlanned, kYours, kEnded };

// Waits until the job is planned or, with mayPlan, until the caller may
// plan it itself (kYours: it is claimed for the caller, who plans it with
// planClaimed). kEnded when the plan ended (stopped) before it.
PlanTurn waitPlanned(PlanProgress& progress, size_t index, bool mayPlan) {
  std::optional<StepTimer> timer;
  std::unique_lock<std::mutex> g(progress.lock, std::defer_lock);
  for (;;) {
    const uint8_t state = progress.states[index].load();
    if (state == kPlanned) return PlanTurn::kPlanned;
    if (state == kUnplanned && mayPlan && progress.anyThread.load()) {
      if (claimPlan(progress, index)) return PlanTurn::kYours;
      continue;  // another thread took it just now
    }
    if (state == kUnplanned && progress.ended.load()) return PlanTurn::kEnded;
    if (!timer) timer.emplace("restore: waits for the plan");
    if (!g.owns_lock()) g.lock();
    progress.waiting.fetch_add(1);
    progress.more.wait(g, [&] {
      return progress.states[index].load() != state ||
             (state == kUnplanned && (progress.ended.load() || (mayPlan && progress.anyThread.load())));
    });
    progress.waiting.fetch_sub(1);
  }
}

// Plans every file in order. The block maps (read early, or here) and the
// digests are read inside one read transaction of fs.db and of each vault
// database the run may ask. When they hold all the plan needs, the
// transactions end and any thread may plan a job (PlanProgress); else the
// plan keeps them and asks the catalogues without a lock per statement,
// and the restore threads wait for it. Each planned job is published at
// once.
void planFiles(RestoreRun& st, std::vector<FileJob>& jobs, PlanProgress& progress) {
  const bool early = st.early.loader.joinable();
  if (early) st.early.loader.join();
  PlanSources& src = progress.sources;
  src.order = restoreSlotOrder(st.s);
  std::optional<DBTransaction> fsRead(std::in_place, st.s.catalogues.fsDB);
  std::vector<std::unique_ptr<DBTransaction>> vaultReads;
  for (int slot : src.order)
    vaultReads.push_back(std::make_unique<DBTransaction>(st.s.catalogues.vaultDB[static_cast<size_t>(slot)]));
  src.index = st.early.index;
  if (!early) {
    const StepTimer timer("restore: block maps read for the plan");
    src.index = loadRestorePlanIndex(st.s, src.order, jobs.size());
  }
  {
    const StepTimer timer("restore: digests read for the plan");
    src.digestsRead = readSumDigests(st.s.catalogues.fsDB.db, jobs.size(), src.digests);
  }
  std::optional<DBStatement> sums;
  if (planInMemory(src)) {
    vaultReads.clear();
    fsRead.reset();
    progress.anyThread.store(true);
    wakeWaiters(progress);
  } else {
    sums.emplace(st.s.catalogues.fsDB.db, "SELECT i1,i2,i3,i4 FROM Sums WHERE sumID=?;");
  }
  const StepTimer timer("restore: plan");
  for (size_t i = 0; i < jobs.size() && !stopped(st.s); ++i)
    if (claimPlan(progress, i)) planClaimed(st, progress, sums ? &*sums : nullptr, jobs[i], i);
  progress.ended.store(true);
  wakeWaiters(progress);
}

// Restores one planned version: on the share's first restore thread, or
// with its blocks fetched on the whole share. False when it failed.
bool restorePlanned(RestoreRun& st, FileJob& job, const RestorePoolShare& share, bool blocksOnThreads,
                    RestoreHelpBoard* board = nullptr) {
  const FileRow& row = job.row;
  if (job.state != JobState::kReady) return job.state == JobState::kSkipped;
  uint32_t folderError = 0;
  job.version.folder = targetFolder(st, job.target, folderError);
  if (job.version.folder == nullptr) {
    logMessage(row.path.c_str(), kLogError, "could not make the folder of [%s] to restore [%s] (error %u)",
               job.target.c_str(), row.path.c_str(), folderError);
    return false;
  }
  RestoreCounters counters;
  {
    std::lock_guard<std::mutex> g(st.lock);
    counters = st.counters;
    counters.number = job.number;
    counters.bytesRestored = st.bytesRestored;
  }
  const uint64_t before = counters.transferred;
  double seconds = 0;
  const int rc =
      blocksOnThreads
          ? restorePlannedFileOnThreads(st.s, job.version, job.slot, job.blocks, share, counters, seconds, board)
          : restorePlannedFile(st.s, job.version, job.slot, job.blocks, share.firstThread, counters, seconds);
  job.version.folder.reset();  // a run keeps no more folders open than its cache
  const uint64_t fetched = counters.transferred - before;
  {
    std::lock_guard<std::mutex> g(st.lock);
    st.counters.transferred += fetched;
    if (rc == 0) {
      st.bytesRestored += row.bytes;
      ++st.restored;
    }
  }
  if (rc != 0) {
    logMessage(row.path.c_str(), kLogError, "Error %d encountered restoring file [%s] fileID [%lld] dirID [%lld]", rc,
               row.path.c_str(), static_cast<long long>(row.fileID), static_cast<long long>(row.dirID));
    return false;
  }
  queueRestoreLine(st.lines, kLogRestore,
                   restoreFileLineText(st.s.config, kLogRestore, job.target, row.bytes, fetched, seconds,
                                       static_cast<int64_t>(job.number), static_cast<int64_t>(counters.totalCount)));
  return true;
}

// ---- links ----

// Replaces what stands at name in the folder (a file, a link or an empty
// folder; never a folder with content) by a symbolic link. 0 or the Windows
// error. The link is made first and what stands there removed only when the
// system says the name is taken: a restore into an empty folder asks once
// per link.
uint32_t makeLinkIn(const platform::OpenFolder& folder, const std::string& name, const std::string& target) {
  const uint32_t made = platform::makeSymbolicLinkIn(folder, name, target);
  if (made != platform::kErrorFileExists) return made;
  if (const uint32_t rc = platform::removeEntryIn(folder, name); rc != 0 && rc != platform::kErrorFileNotFound)
    return rc;
  return platform::makeSymbolicLinkIn(folder, name, target);
}

// Makes one link; number is its item's number in the run's lines.
bool restoreOneLink(RestoreRun& st, const LinkRow& row, uint64_t number) {
  std::string location;
  if (!placeTarget(st, row.path, row.date, row.backupDate, "l" + std::to_string(row.type) + row.target, location))
    return false;
  if (skippedAsPresent(st, location, number)) return true;
  // What was mounted there was not backed up with it: the mount point comes
  // back as the empty folder it was before the mount.
  if (row.type == kLinkMountVolume) {
    uint32_t rc = 0;
    (void)st.folders.open(location, true, rc);  // rc says whether it was made
    if (rc != 0)
      logMessage(row.path.c_str(), kLogError, "could not make the folder [%s] of a mount point (error %u)",
                 location.c_str(), rc);
    return rc == 0;
  }
  if (row.type != kLinkFolder && row.type != kLinkFile) {
    logMessage(row.path.c_str(), kLogError,
               "unsupported link type %lld for [%s] -> [%s], it is neither a symbolic link nor a junction point",
               static_cast<long long>(row.type), location.c_str(), row.target.c_str());
    return false;
  }
  const std::string name = location.substr(location.find_last_of('/') + 1);
  uint32_t rc = 0;
  const FolderCache::Handle folder = targetFolder(st, location, rc);
  if (folder != nullptr) rc = makeLinkIn(*folder, name, row.target);
  if (rc != 0) {
    logMessage(row.path.c_str(), kLogError,
               row.type == 2 ? "could not create Apple symbolic link to folder [%s] from [%s]"
                             : "could not create APPLE symbolic link to file [%s] from [%s]",
               row.target.c_str(), location.c_str());
    return false;
  }
  if (const uint32_t e = platform::setLinkOwnershipIn(*folder, name, ownershipToRestore(row.permission, st.asRoot));
      e != 0)
    logMessage(row.path.c_str(), kLogWarning, "could not give the link [%s] its backed-up owner and group (error %u)",
               location.c_str(), e);
  {
    std::lock_guard<std::mutex> g(st.lock);
    ++st.restored;
  }
  queueRestoreLine(st.lines, kLogRestore,
                   restoreFileLineText(st.s.config, kLogRestore, location, 0, 0, 0, static_cast<int64_t>(number),
                                       static_cast<int64_t>(st.counters.totalCount)));
  return true;
}

// ---- folders ----

// Whether a restore of the selections gives a catalogue folder (its path
// ends in '/') its mode, owner and group: a folder a selection names, or
// one below a selection with subfolders; never the root (nor, below a
// destination, the destination itself).
bool folderCovered(const std::string& folder, const std::vector<PreparedSelection>& sels) {
  if (folder == "/") return false;
  for (const PreparedSelection& sel : sels) {
    if (sel.namesFile || folder.compare(0, sel.path.size(), sel.path) != 0) continue;
    if (sel.withSubfolders || folder.size() == sel.path.size()) return true;
  }
  return false;
}

// The number of '/' in a path: a folder below another has more.
size_t depthOf(const std::string& path) { return static_cast<size_t>(std::count(path.begin(), path.end(), '/')); }

// The covered folders that keep a mode or owner, by target, the deepest
// first.
std::vector<std::pair<std::string, platform::FileOwnership>> foldersToFinish(RestoreRun& st,
                                                                             const std::vector<PreparedSelection>& sels) {
  std::vector<std::pair<std::string, platform::FileOwnership>> out;
  {
    auto guard = lockDB(st.s.catalogues.fsDB);
    DBStatement q(st.s.catalogues.fsDB.db, "SELECT path, permission FROM Dirs WHERE type=0 AND permission!=0;");
    while (q.ok() && q.step() == SQLITE_ROW) {
      const std::string folder = q.textAt(0);
      std::string target;
      if (folder.size() < 2 || folder.back() != '/' || !folderCovered(folder, sels) ||
          !restoreTargetFor(st.request.destination, folder.substr(0, folder.size() - 1), target))
        continue;
      const platform::FileOwnership o = ownershipToRestore(q.int64At(1), st.asRoot);
      if (o.hasMode || o.hasOwner) out.emplace_back(std::move(target), o);
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return depthOf(a.first) > depthOf(b.first); });
  return out;
}

// Once every file and link is in place, the folders get their modes,
// owners and groups, each after the folders below it: a folder that keeps
// its owner out (no write or search permission) stops nothing then. The
// folders of one depth, none below another, are done at once on the
// restore threads (in turn with INI threads 0), the deepest first. A
// folder that is not there (nothing of it was restored) is passed over.
void finishFolders(RestoreRun& st, const std::vector<PreparedSelection>& sels) {
  const auto folders = foldersToFinish(st, sels);
  const RestoreJob one = [&](size_t k, int) {
    const auto& [target, ownership] = folders[k];
    uint32_t rc = 0;
    if (const FolderCache::Handle folder = st.folders.open(target, false, rc); folder != nullptr)
      rc = platform::setOpenFolderOwnership(*folder, ownership);
    if (rc != 0 && rc != platform::kErrorFileNotFound)
      logMessage(target.c_str(), kLogWarning,
                 "could not give the folder [%s] its backed-up mode, owner and group (error %u)", target.c_str(), rc);
  };
  for (size_t from = 0, to; from < folders.size() && !stopped(st.s); from = to) {
    const size_t depth = depthOf(folders[from].first);
    for (to = from + 1; to < folders.size() && depthOf(folders[to].first) == depth;) ++to;
    if (st.s.config.threads == 0) {
      for (size_t k = from; k < to && !stopped(st.s); ++k) one(k, 0);
      continue;
    }
    runOnRestoreThreads(st.s, to - from, wholeRestorePool(), [&](size_t k, int thread) { one(from + k, thread); });
  }
}

// The catalogue's folders below the selections, empty ones included, as
// the targets to make (without a closing '/').
std::vector<std::string> selectedFolders(RestoreRun& st, const std::vector<PreparedSelection>& sels) {
  std::vector<std::string> folders;
  {
    auto guard = lockDB(st.s.catalogues.fsDB);
    DBStatement q(st.s.catalogues.fsDB.db, "SELECT path, permission FROM Dirs WHERE type=0 ORDER BY path ASC;");
    int rc = q.prepareResult();
    while (rc == 0 && (rc = q.step()) == SQLITE_ROW) {
      rc = 0;
      folders.push_back(q.textAt(0));
    }
    if (rc != 0 && rc != SQLITE_DONE) logMessage(nullptr, kLogDebug, "** Dir EMPTY!!! (%d)", rc);
  }
  std::vector<std::string> targets;
  for (const std::string& folder : folders) {
    bool under = false;
    for (const PreparedSelection& sel : sels) under = under || folder.compare(0, sel.path.size(), sel.path) == 0;
    std::string target;
    if (!under || folder == "/" || !restoreTargetFor(st.request.destination, folder.substr(0, folder.size() - 1), target))
      continue;
    targets.push_back(std::move(target));
  }
  return targets;
}

void makeFolders(RestoreRun& st, const std::vector<std::string>& targets) {
  for (const std::string& target : targets) {
    if (stopped(st.s)) return;
    uint32_t error = 0;
    (void)st.folders.open(target, true, error);  // a folder that cannot be made fails each item restored into it
  }
}

std::string description(const RestoreRequest& r) {
  std::string text;
  switch (r.mode) {
    case kRestoreBefore:
      text = "Files before [" + r.firstDateText + "], ";
      break;
    case kRestoreSince:
      text = "Files since [" + r.firstDateText + "], ";
      break;
    case kRestoreBetween:
      text = "Files between [" + r.firstDateText + "] and [" + r.secondDateText + "], ";
      break;
    case kRestoreEvery:
      text = "Every version of each file, ";
      break;
    default:
      text = "Latest version of each file, ";
  }
  return text + (r.destination.empty() ? "to original location." : "to location [" + r.destination + "].");
}

// A version of more blocks than this is restored after the others, its
// blocks fetched on a share of the restore threads; smaller ones are
// restored many at once, each on one thread.
constexpr size_t kBlocksOfALargeVersion = 8;
// Large versions restored side by side: each one's ordered writing and
// hashing keeps one core busy, so one at a time leaves the pool waiting.
constexpr size_t kLargeVersionsAtOnce = 4;

// Each selected file whose version at the restore's date was never stored
// is named and counted as an item that failed: an older version in its
// place would be another content than the file had then.
void countUnstored(RestoreRun& st, const std::vector<std::string>& unstored) {
  for (const std::string& path : unstored)
    logMessage(path.c_str(), kLogError,
               "[%s] was not restored: the version it had at [%s] was never stored in a vault", path.c_str(),
               st.request.firstDateText.c_str());
  st.counters.errors += unstored.size();
}

void countFile(RestoreRun& st, bool ok) {
  if (ok) return;
  std::lock_guard<std::mutex> g(st.lock);
  ++st.counters.errors;
}

// Every file in turn on this thread once all are planned (INI threads 0).
void runFilesInTurn(RestoreRun& st, std::vector<FileJob>& jobs) {
  PlanProgress progress(jobs.size());
  planFiles(st, jobs, progress);
  for (size_t i = 0; i < progress.planned && !stopped(st.s); ++i) {
    st.lastNumber = i + 1;
    countFile(st, restorePlanned(st, jobs[i], RestorePoolShare{1, 0}, false));
  }
}

// Files this far ahead of the restore threads have their local block
// objects asked for in advance.
constexpr uint64_t kFilesReadAhead = 512;

// Walks the planned files a little ahead of the restore threads and asks the
// system to read their blocks from the local vault in the background: the
// threads then find most blocks in memory instead of each waiting for the
// disk in turn.
void adviseLocalBlocks(std::vector<FileJob>& jobs, PlanProgress& progress, FolderRuns& runs,
                       std::stop_token stop) {
  for (size_t i = 0; i < jobs.size() && !stop.stop_requested(); ++i) {
    if (waitPlanned(progress, i, false) != PlanTurn::kPlanned) return;
    while (i > runs.front() + kFilesReadAhead && !stop.stop_requested())
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (jobs[i].state != JobState::kReady || jobs[i].slot != 0) continue;
    for (const BlockFetch& b : jobs[i].blocks) platform::adviseWillRead(b.source);
  }
}

// The large versions the restore threads have found and not yet handed to
// a runner, in the order found. Closed once every file has been looked at.
struct LargeVersions {
  std::mutex lock;
  std::condition_variable more;
  std::deque<size_t> found;
  bool closed = false;
};

void offerLarge(LargeVersions& large, size_t index) {
  {
    std::lock_guard<std::mutex> g(large.lock);
    large.found.push_back(index);
  }
  large.more.notify_one();
}

void closeLarge(LargeVersions& large) {
  {
    std::lock_guard<std::mutex> g(large.lock);
    large.closed = true;
  }
  large.more.notify_all();
}

// Waits for the next large version. False once none is left and none can
// come, or the run is stopped.
bool takeLarge(const Settings& s, LargeVersions& large, size_t& index) {
  std::unique_lock<std::mutex> g(large.lock);
  large.more.wait(g, [&] { return !large.found.empty() || large.closed; });
  if (large.found.empty() || stopped(s)) return false;
  index = large.found.front();
  large.found.pop_front();
  return true;
}

// Large versions restored side by side on a part of the pool: up to
// kLargeVersionsAtOnce runners each take the next one and fetch its blocks
// on the runner's own share of the part, so no two blocks in flight share a
// thread number; with a board, idle restore threads help them. A stop ends
// the taking of new versions; every thread is joined before the return.
void runLargeVersions(RestoreRun& st, std::vector<FileJob>& jobs, LargeVersions& large, const RestorePoolShare& part,
                      size_t runners, std::atomic<uint64_t>& started, RestoreHelpBoard* board = nullptr) {
  std::vector<RestorePoolShare> shares = splitRestorePool(part.threads, std::min(runners, kLargeVersionsAtOnce));
  for (RestorePoolShare& share : shares) share.firstThread += part.firstThread;
  // The runners' own numbers only pick their shares.
  runRestoreWorkers(RestorePoolShare{shares.size(), 0}, shares.size(), [&](int runner) {
    for (size_t i; takeLarge(st.s, large, i);) {
      started.fetch_add(1);
      countFile(st, restorePlanned(st, jobs[i], shares[static_cast<size_t>(runner)], true, board));
    }
  });
}

// Threads of the pool kept for large versions while the other files are
// restored: two for each of the runners, at most a third of the pool.
RestorePoolShare largeVersionsPart(const RestorePoolShare& pool) {
  const size_t threads = std::min(pool.threads / 3, 2 * kLargeVersionsAtOnce);
  return {threads, pool.firstThread + static_cast<int>(pool.threads - threads)};
}

// The plan on a thread of its own while the restore threads take the files
// as they are planned, each thread a folder at a time (FolderRuns). A large
// version is handed to the runners on a part of the pool kept for them,
// which restore it while the other files still are. A thread of the rest
// that finds no other file left helps fetch the blocks of the large
// versions in hand; once the other files are done, the rest of the pool
// joins the runners for what is left. A system that refuses the planning
// thread gets the whole plan first.
void runFilesOnThreads(RestoreRun& st, std::vector<FileJob>& jobs) {
  PlanProgress progress(jobs.size());
  std::thread planner;
  try {
    planner = std::thread([&] { planFiles(st, jobs, progress); });
  } catch (const std::system_error&) {
    planFiles(st, jobs, progress);
  }
  const RestorePoolShare pool = wholeRestorePool();
  const RestorePoolShare largePart = largeVersionsPart(pool);
  const RestorePoolShare rest{pool.threads - largePart.threads, pool.firstThread};
  FolderRuns runs(folderStartsOf(jobs, [](const FileJob& job) { return job.row.dirID; }), jobs.size(), rest.threads);
  LargeVersions large;
  RestoreHelpBoard board;
  std::atomic<uint64_t> started{0};
  std::thread largeRunners;
  if (largePart.threads > 0) {
    try {
      largeRunners =
          std::thread([&] { runLargeVersions(st, jobs, large, largePart, kLargeVersionsAtOnce, started, &board); });
    } catch (const std::system_error&) {
      // The large versions then wait for the rest of the pool.
    }
  }
  std::jthread readAhead;
  if (st.s.config.dolocal != 0) {
    try {
      readAhead = std::jthread([&](std::stop_token stop) { adviseLocalBlocks(jobs, progress, runs, stop); });
    } catch (const std::system_error&) {
      // Without it the blocks are read when they are needed.
    }
  }
  runRestoreWorkers(rest, jobs.size(), [&](int thread) {
    for (size_t i; !stopped(st.s) && runs.next(static_cast<size_t>(thread - rest.firstThread), i);) {
      const PlanTurn turn = waitPlanned(progress, i, true);
      if (turn == PlanTurn::kEnded) return;
      if (turn == PlanTurn::kYours) planClaimed(st, progress, nullptr, jobs[i], i);
      if (jobs[i].state == JobState::kReady && jobs[i].blocks.size() > kBlocksOfALargeVersion) {
        offerLarge(large, i);
        continue;
      }
      started.fetch_add(1);
      countFile(st, restorePlanned(st, jobs[i], RestorePoolShare{1, thread}, false));
    }
    board.help(st.s, thread);
  });
  closeLarge(large);
  if (planner.joinable()) planner.join();
  if (readAhead.joinable()) {
    readAhead.request_stop();
    readAhead.join();
  }
  size_t left = 0;
  {
    std::lock_guard<std::mutex> g(large.lock);
    left = large.found.size();
  }
  if (left > 0) runLargeVersions(st, jobs, large, rest, left, started);
  if (largeRunners.joinable()) largeRunners.join();
  st.lastNumber = started.load();
}

// The links once the files are done, numbered after them in list order: on
// the restore threads a folder at a time, as the files (in turn with INI
// threads 0). A stop ends the taking of new ones.
void restoreLinks(RestoreRun& st, const std::vector<LinkRow>& links) {
  const uint64_t numbered = st.lastNumber;
  std::atomic<uint64_t> taken{0};
  const RestoreJob one = [&](size_t k, int) {
    taken.fetch_add(1);
    countFile(st, restoreOneLink(st, links[k], numbered + k + 1));
  };
  if (st.s.config.threads != 0) {
    const RestorePoolShare pool = wholeRestorePool();
    FolderRuns runs(folderStartsOf(links, [](const LinkRow& link) { return link.dirID; }), links.size(), pool.threads);
    runRestoreWorkers(pool, links.size(), [&](int thread) {
      for (size_t k; !stopped(st.s) && runs.next(static_cast<size_t>(thread - pool.firstThread), k);) one(k, thread);
    });
  } else {
    for (size_t k = 0; k < links.size() && !stopped(st.s); ++k) one(k, 0);
  }
  st.lastNumber = numbered + taken.load();
  st.counters.number = st.lastNumber;
}

// The folders to make, then the files (runFilesOnThreads, or runFilesInTurn
// with INI threads 0), then the links, in order. Below a destination the
// folders are made on a thread of their own while the files are restored
// (both make a folder only once, and find one made by the other); the
// links wait for both.
void runItems(RestoreRun& st, std::vector<FileJob>& jobs, const std::vector<LinkRow>& links,
              const std::vector<std::string>& folders) {
  std::thread folderMaker;
  if (st.s.config.threads != 0 && !st.request.destination.empty() && !folders.empty()) {
    try {
      folderMaker = std::thread([&] { makeFolders(st, folders); });
    } catch (const std::system_error&) {
      // Made here first instead.
    }
  }
  if (!folderMaker.joinable()) makeFolders(st, folders);
  {
    const StepTimer timer("restore: files");
    if (st.s.config.threads != 0)
      runFilesOnThreads(st, jobs);
    else
      runFilesInTurn(st, jobs);
    if (folderMaker.joinable()) folderMaker.join();
  }
  const StepTimer timer("restore: links");
  restoreLinks(st, links);
}

}  // namespace

int loadRestoreSelections(std::vector<RestoreSelection>& list, int count, const std::string& file) {
  logMessage(nullptr, kLogDebug, "Allocating %d restore selections, [%s]", count, file.c_str());
  list.clear();
  std::string bytes;
  if (const uint32_t rc = platform::readWholeFile(file, bytes); rc != 0) {
    logMessage(file.c_str(), kLogError, "Could not open restore selections file [%s] (MSDN code: %ld)", file.c_str(),
               static_cast<long>(rc));
    return kRestoreSelectionsNoFile;
  }
  if (bytes.empty()) {
    logMessage(file.c_str(), kLogError, "Insufficient data in restore selections file [%s] (length %u) (MSDN code: %ld)",
               file.c_str(), 0u, 0L);
    return kRestoreSelectionsEmpty;
  }
  std::string text = selectionsText(bytes, file);
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  const size_t room = count < 0 ? 1 : static_cast<size_t>(count) + 1;
  size_t at = 0;
  while (at < text.size() && list.size() < room) {
    at = text.find_first_not_of(" \t\r\n", at);
    if (at == std::string::npos) break;
    const size_t end = std::min(text.find_first_of("\r\n", at), text.size());
    list.push_back(selectionFromLine(text.substr(at, end - at)));
    logMessage(nullptr, kLogDebug, "Loading restore selection [%zu] path [%s] recursive [%d] from file [%s]",
               list.size() - 1, list.back().path.c_str(), list.back().withSubfolders, file.c_str());
    at = end;
  }
  if (list.empty()) return kRestoreSelectionsUnreadable;
  if (endsWithTmp(file)) removeOwnFile(file);
  return 0;
}

bool restoreTargetFor(const std::string& destination, const std::string& cataloguePath, std::string& target) {
  if (cataloguePath.size() < 2 || cataloguePath.front() != '/') return false;
  const std::string relative = cataloguePath.substr(1);
  if (!safeSegments(relative)) return false;
  if (destination.empty()) {
    target = cataloguePath;
  } else {
    target = destination;
    if (target.back() != '/') target += '/';
    target += relative;
  }
  return true;
}

namespace {

// Asks the system to read the catalogues a restore queries (fs.db and the
// vault databases it may plan from) in the background: the selection and
// the plan then find their pages in memory instead of waiting for each.
void adviseCatalogues(Settings& s) {
  auto advise = [](const DBHandle& h) {
    if (h.db == nullptr) return;
    const char* path = sqlite3_db_filename(h.db, "main");
    if (path != nullptr && *path != 0) platform::adviseWillRead(path);
  };
  advise(s.catalogues.fsDB);
  for (int slot : restoreSlotOrder(s)) advise(s.catalogues.vaultDB[static_cast<size_t>(slot)]);
}

// Does the catalogue hold any version of a file or link? An empty one is
// most likely a catalogue that was lost and made anew.
bool catalogueHoldsVersions(Settings& settings) {
  auto guard = lockDB(settings.catalogues.fsDB);
  for (const char* sql : {"SELECT 1 FROM Files WHERE inodeID!=0 AND inodeID!=-1 LIMIT 1;",
                          "SELECT 1 FROM Links WHERE linkID!=0 LIMIT 1;"}) {
    DBStatement q(settings.catalogues.fsDB.db, sql);
    // A catalogue that cannot be asked is not said to be empty.
    if (!q.ok() || q.step() != SQLITE_DONE) return true;
  }
  return false;
}

// Nothing selected from an empty catalogue: said, and a failure, so that a
// restore from a lost catalogue is never reported as done.
bool refuseEmptyCatalogue(Settings& settings) {
  if (catalogueHoldsVersions(settings)) return false;
  static constexpr const char* kLine =
      "Nothing was restored: the catalogue holds no backed-up files. If this computer's catalogue was lost, "
      "\"-resetall\" brings it back from a vault.";
  logMessage(nullptr, kLogError, "%s", kLine);
  std::printf("%s\n", kLine);
  std::fflush(stdout);
  return true;
}

// A selection that matched nothing restored nothing it was asked for: said,
// and a failure, so that a mistyped folder or a date before the first
// backup is never reported as done.
bool refuseEmptySelection(const RestoreRequest& request) {
  std::string selected;
  for (const RestoreSelection& sel : request.selections) selected += (selected.empty() ? "[" : ", [") + sel.path + "]";
  const std::string line = "Nothing was restored: no backed-up file matches the selection " +
                           (selected.empty() ? std::string("[ALL]") : selected) + " (" + description(request) + ")";
  logMessage(nullptr, kLogError, "%s", line.c_str());
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return true;
}

}  // namespace

int restoreFiles(Settings& settings, const RestoreRequest& request, const std::string& dateColumn, bool overwrite) {
  const auto start = std::chrono::steady_clock::now();
  logMessage(nullptr, kLogDebug, "restoreFiles()");
  initRestoreThreads(settings);
  adviseCatalogues(settings);
  RestoreRun st(settings, request, overwrite);
  const std::string column = dateColumn == "backup_date" ? "backup_date" : "date";
  std::vector<PreparedSelection> sels;
  for (size_t i = 0; i < request.selections.size(); ++i) sels.push_back(prepareSelection(settings, request.selections[i], i));
  if (sels.empty()) logMessage(nullptr, kLogRestore, "Selection [ALL]");

  std::vector<FileRow> files;
  std::vector<LinkRow> links;
  std::vector<std::string> unstored;
  int rc = 0;
  std::optional<StepTimer> selection;
  selection.emplace("restore: selection from fs.db");
  {
    DBTransaction read(settings.catalogues.fsDB);
    rc = selectFiles(st, column, sels, files, unstored);
    if (rc == 0) rc = selectLinks(st, column, sels, links);
  }
  uint64_t bytes = 0;
  for (const FileRow& f : files) bytes += f.bytes;
  std::printf("restoring files[%zu] bytes [%llu] links[%zu]\n", files.size(), static_cast<unsigned long long>(bytes),
              links.size());
  std::fflush(stdout);
  logRestoreStart(settings.config, kLogRestore, static_cast<int64_t>(files.size()), bytes,
                  static_cast<int64_t>(links.size()), description(request));
  st.counters.totalCount = files.size() + links.size() + unstored.size();
  st.counters.totalBytes = bytes;
  countUnstored(st, unstored);
  size_t foldersSelected = 0;
  if (rc == 0) {
    const std::vector<std::string> folders =
        settings.config.restoreemptyfolders != 0 ? selectedFolders(st, sels) : std::vector<std::string>{};
    foldersSelected = folders.size();
    std::vector<FileJob> jobs(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      jobs[i].row = std::move(files[i]);
      jobs[i].number = i + 1;
    }
    selection.reset();
    runItems(st, jobs, links, folders);
    // A log that cannot be written holds no restore up: its lines are dropped.
    (void)flushRestoreLines(st.lines);
    const StepTimer timer("restore: folder modes and owners");
    finishFolders(st, sels);
  }
  selection.reset();
  logMessage(nullptr, kLogDebug, "RESTORE: Restore finished, about to calculate storage");
  st.counters.bytesRestored = st.bytesRestored;
  st.counters.restored = st.restored;
  reportRestoreProgress(settings, {" ", &st.counters, "", 0, 0, 0, true});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  logRestoreSummary(settings.config, kLogRestore, static_cast<int64_t>(st.restored),
                    static_cast<int64_t>(st.counters.totalCount), static_cast<int64_t>(st.counters.errors),
                    st.bytesRestored, st.counters.transferred, bytes, seconds);
  // A run that stopped early restored less than it was asked to: never a
  // success.
  uint64_t failed = st.counters.errors;
  if (rc != 0 || (stopped(settings) && st.restored + failed < st.counters.totalCount)) failed += 1;
  if (rc == 0 && st.counters.totalCount == 0 && foldersSelected == 0 &&
      (refuseEmptyCatalogue(settings) || refuseEmptySelection(request)))
    failed += 1;
  return static_cast<int>(failed);
}

}  // namespace vorn
