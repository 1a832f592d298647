// The scan's row operations on fs.db: every file and link the scan meets, and
// every one that stopped being selected, goes through these. They keep the
// Dirs tree, fill ScanFileList and ScanLinkList, add link versions to Links
// and mark the versions of de-selected files; the merge later turns
// ScanFileList into Files versions.
//
// Paths are POSIX: a folder's text ends in '/', the root "/" has parent
// identifier 0, and names compare exactly (case and all). Every name, path
// and link target reaches SQL as a bound value.
//
// Threads: the scan threads hold the scan's own fs.db lock around every call
// of the select and unselect operations. The state these operations keep
// between calls (the parent of the last folder insert and the prepared
// statements of one scan) is kept per catalogue under the handle's lock; the
// finishing calls finalize the statements and end the scan's transaction.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/fs/files.h"

namespace vorn {

struct SettingsCatalogues;

enum FSDBEntryType : int { kFSDBFolder = 0, kFSDBFile = 1, kFSDBLink = 2 };

// Non-zero when path names a folder (a link to a folder counts); a path that
// cannot be queried is no folder.
[[nodiscard]] int isDirectory(const std::string& path);

// One regular file of a folder as the walk met it: its name, its lstat and
// the identifier of its full path (pathID64; identified false when that
// failed), all made before the scan lock is taken (the identifier by the
// thread that listed the folder).
struct ScanFolderFile {
  std::string name;
  platform::FileInfo info;
  int64_t fileID = 0;
  bool identified = false;
  uint64_t folderInode = 0;  // of the folder listed
};

// Finds or creates the Dirs row of path (type kFSDBFolder, kFSDBFile or
// kFSDBLink) and, first, the rows of its missing parent folders. 0 with the
// row's identifier and its parent folder's identifier, or 1 (both 0).
[[nodiscard]] int insertFolderinFSDB(SettingsCatalogues& catalogues, const std::string& path, int64_t& id,
                                     int64_t& parentID, int type);

// Finds or creates the Dirs row of a folder the walk met (folder ends in
// '/'; info its stat) and keeps the folder's mode bits, owner and group in
// it (fs_db_permission.h), for the restore to give back. 0, or 1 (logged).
[[nodiscard]] int recordFolderInFSDB(SettingsCatalogues& catalogues, const std::string& folder,
                                     const platform::FileInfo& info);

// The folder rows directly below one folder, as stored: by identifier, each
// with its name and permission value. Read once per folder, so that a walk
// whose subfolders are all recorded as they are asks nothing more of the
// catalogue for them.
struct KnownSubfolder {
  std::string name;
  int64_t permission = 0;
};
struct KnownSubfolders {
  std::unordered_multimap<int64_t, KnownSubfolder> rows;
  // Whether recordFolderInFSDB would find the subfolder's row (identifier id,
  // last component name) and leave it as it is for info (its stat): false
  // when in doubt.
  bool recorded(int64_t id, std::string_view name, const platform::FileInfo& info) const;
};

// Reads the folder rows below folder (ends in '/'). 0, or the SQLite error
// (rows empty: every subfolder is then recorded one by one).
[[nodiscard]] int readKnownSubfoldersFSDB(SettingsCatalogues& catalogues, const std::string& folder,
                                          KnownSubfolders& known);

// Adds one ScanFileList row for a file the scan met. compression is INI
// compression; info the file's lstat, or null to read it here; simulatedDate
// the scan's start as a local FILETIME, the date of database and disk-image
// files whose modify date cannot be trusted. The scan's single transaction
// begins with the first file; the call with finish set ends it. The counter,
// or 1 after a failure (counted). A file whose folder rows could not be made
// is not added: no file row may point at a folder that does not exist.
uint64_t selectFileInFSDB(SettingsCatalogues& catalogues, const std::string& fullPath, const std::string& folder,
                          const std::string& name, int64_t vssID, uint64_t& errors, int compression,
                          const platform::FileInfo* info, int64_t simulatedDate, bool finish);

// The files of one folder (folder ends in '/'), each as selectFileInFSDB
// adds it, in one call: the folder's row is looked up (or made) once and the
// names of its file rows are read in one query, so that a file already known
// costs no lookup of its own. Each failure is logged and counted as for a
// lone file; the counter is returned.
uint64_t selectFolderFilesInFSDB(SettingsCatalogues& catalogues, const std::string& folder,
                                 const std::vector<ScanFolderFile>& files, int64_t vssID, uint64_t& errors,
                                 int compression, int64_t simulatedDate);

// Whether the catalogue holds a backed-up version of the file with its size
// and modify date (info, its lstat), compared as the merge after the scan
// compares them (fuzzyDates: INI fuzzydates is on): such a file is not
// backed up again. A version still queued does not count. 0, or the SQLite
// error (found false).
[[nodiscard]] int recordedVersionFound(SettingsCatalogues& catalogues, bool fuzzyDates, int64_t fileID,
                                       const platform::FileInfo& info, bool& found);

// A link the scan met: records a target folder in ScanLinkList
// (targetSeen = 1 when this scan reached it before, and the scan does not
// descend into it again) and adds a Links version unless one with the same
// target and date exists (compared as fuzzyDates, INI fuzzydates, says).
// The counter, or 1 after a failure (counted).
uint64_t selectLinkInFSDB(SettingsCatalogues& catalogues, bool fuzzyDates, const std::string& linkPath,
                          const std::string& target, int linkType, uint64_t& errors, const platform::FileInfo* info,
                          int& targetSeen);

// A file no longer selected: its versions never backed up go, and backed-up
// versions older than retentionDays (INI retention) get shareBytes -2 so
// that retention ages them away. The call with finish set ends the
// de-selection. The counter, or 1 after a failure of the DELETE (counted).
uint64_t unSelectFileInFSDB(SettingsCatalogues& catalogues, int32_t retentionDays, const std::string& path,
                            uint64_t& errors, bool finish);

// A link no longer selected: its version with this target and date goes and
// its Dirs row keeps link identifier 0. The counter (each failure counted).
uint64_t unSelectLinkInFSDB(SettingsCatalogues& catalogues, const std::string& linkPath, const std::string& target,
                            uint64_t& errors, const platform::FileInfo* info, int& targetSeen);

// Marks the link's version not yet backed up as backed up at backupDate.
// 0, or 1 when the UPDATE fails.
[[nodiscard]] int setLinkBackupDateInFSDB(SettingsCatalogues& catalogues, int64_t linkID, int64_t backupDate);

// Run when a scan begins: drops rows without their counterpart. The
// versions a previous run left queued and not backed up stay for the merge,
// which keeps those still exactly as scanned and drops the rest. 0, or 1 at
// the first failure.
[[nodiscard]] int cleanUpFSDB(SettingsCatalogues& catalogues);

// What the scan saw of a file it added to ScanFileList.
struct ScannedFile {
  int64_t fileID = 0;
  uint64_t inode = 0, device = 0;
  uint64_t folderInode = 0;  // 0 when not known
};
struct ScannedFiles {
  std::vector<ScannedFile> files;  // by fileID, one each
  // The file scanned under fileID, or null.
  const ScannedFile* find(int64_t fileID) const;
};
// Hands over what the scans since cleanUpFSDB saw of the files they added
// (a file added twice: the last time), and forgets it: the backup run that
// follows the scan in the same process checks that each file it reads is
// the one scanned. Empty when no scan added a file in this process.
[[nodiscard]] ScannedFiles takeScannedFiles(SettingsCatalogues& catalogues);

// Drops every queued version, for a scan that ends without its merge: no
// finding of an earlier scan is backed up in place of this one's. 0, or 1.
[[nodiscard]] int dropQueuedVersionsFSDB(SettingsCatalogues& catalogues);

// Keeps the identifiers of the files the scan's list holds at its end (what
// the selections take, less the exclusions) in the temporary table
// SelectedFiles, for the "-sel" check that runs after the list is dropped.
// 0, or the SQLite code (logged).
[[nodiscard]] int keepSelectedFilesFSDB(SettingsCatalogues& catalogues);

}  // namespace vorn
