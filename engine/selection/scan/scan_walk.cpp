#include "engine/selection/scan/scan_walk.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "engine/foundation/catalogue/fs_db.h"
#include "engine/foundation/catalogue/fs_db_lookups.h"
#include "engine/foundation/catalogue/fs_db_scan_rows.h"
#include "engine/foundation/config/stop_request.h"
#include "engine/foundation/log/logger.h"
#include "engine/selection/model/selection_text.h"
#include "engine/selection/scan/folder_prefetch.h"
#include "engine/selection/scan/scan_links.h"
#include "engine/selection/scan/snapshot_writers.h"
#include "platform/errors.h"

namespace vorn {

namespace {

// One walk's fixed arguments.
struct Walk {
  Settings& s;
  ScanShared& scan;
  int day;
  int recursive;
  char op;
  int64_t vssID;
  ScanCounters& counters;
  FolderPrefetch* prefetch = nullptr;  // read-ahead of an include walk into subfolders
};

bool isInclude(const Walk& w) { return w.op == '+'; }

constexpr size_t kScanReadAheadThreads = 3;

// A stop request ends the walk: what it did not see makes the scan
// incomplete.
bool stopped(Walk& w) {
  if (!stopRequested(w.s)) return false;
  ++w.counters.errors;
  w.s.run.scanIncomplete = true;
  return true;
}

bool folderKnown(Walk& w, const std::string& folder) {
  int found = 0;
  std::lock_guard<std::mutex> g(w.scan.catalogueLock);
  return isFolderInFSDB(w.s.catalogues, folder, found) == 0 && found == 1;
}

// The folder's row with its mode bits, owner and group (info: its stat).
void recordFolder(Walk& w, const std::string& folder, const platform::FileInfo& info) {
  std::lock_guard<std::mutex> g(w.scan.catalogueLock);
  if (recordFolderInFSDB(w.s.catalogues, folder, info) != 0) ++w.counters.errors;
}

// An include whose folder cannot be listed: what lies below it is unknown,
// so the scan is incomplete and the merge ages nothing away.
void reportUnlisted(Walk& w, const std::string& path, uint32_t error) {
  if (!isInclude(w)) return;
  platform::setLastError(error != 0 ? error : platform::kErrorPathNotFound);
  ++w.counters.errors;
  w.s.run.scanIncomplete = true;
  logMessage(path.c_str(), kLogError, "Could not find a matching file/folder/share for selection [%s]", path.c_str());
}

void walkFolder(Walk& w, const std::string& folder, bool selected = false);
void walkLiteral(Walk& w, const std::string& path);

// A symbolic link: to the link code. A link to a folder is entered only by
// a walk that goes into subfolders. toFolder: whether it leads to a folder,
// when the listing read it; null reads it here.
void walkLinkEntry(Walk& w, const std::string& path, const platform::FileInfo& info, const bool* toFolder) {
  const bool folder = toFolder != nullptr ? *toFolder : platform::statFollowingLinks(path).isDir;
  if (folder && w.recursive == 0) return;
  scanJunctionPoint(w.s, w.scan, w.day, path, w.recursive, w.op, w.vssID, w.counters, info, &folder);
}

// What the listing knew of one entry beyond its stat.
struct EntryFacts {
  bool recorded = false;           // an include's subfolder whose row is in the catalogue as it is
  const bool* toFolder = nullptr;  // a link: whether it leads to a folder, when read already
};

void walkEntry(Walk& w, const std::string& folder, const platform::FileInfo& folderInfo,
               const platform::DirEntry& entry, const EntryFacts& facts) {
  const std::string path = folder + entry.name;
  const platform::FileInfo& info = entry.info;
  if (info.isLink) return walkLinkEntry(w, path, info, facts.toFolder);
  if (info.isDir) {
    const std::string sub = path + "/";
    if (isInclude(w)) {
      if (!facts.recorded) recordFolder(w, sub, info);
    } else if (!folderKnown(w, sub)) {
      return;
    }
    if (w.recursive == 0) return;
    // A bind mount keeps the device number of what it shows: the mount's
    // root is asked for too.
    if (info.device != folderInfo.device || platform::isMountRoot(sub)) {
      scanMountPoint(w.s, w.scan, sub, w.op, w.counters, info);
      return;
    }
    walkFolder(w, sub);
    return;
  }
  if (info.isRegular) return scanOneFile(w.s, w.scan, path, info, w.op, w.vssID, w.counters);
  // Sockets, FIFOs and devices hold no data to back up, and opening a FIFO
  // would block the walk.
  logMessage(path.c_str(), kLogDebug, "Skipping special file [%s]", path.c_str());
}

void noteWalked(Walk& w, const platform::FileInfo& info) {
  std::lock_guard<std::mutex> g(w.scan.walkedLock);
  int& depth = w.scan.walked[{info.device, info.inode}];
  if (w.recursive + 1 > depth) depth = w.recursive + 1;
}

// An include's regular files of one folder go to the catalogue together,
// with the identifiers made when the folder was listed; the scan lock is
// taken once for the folder. False when a stop ended the gathering (nothing
// of the folder was added then).
bool selectFolderFiles(Walk& w, const std::string& folder, FolderListing& l) {
  std::vector<ScanFolderFile> files;
  files.reserve(l.entries.size());
  for (size_t i = 0; i < l.entries.size(); ++i) {
    platform::DirEntry& entry = l.entries[i];
    if (!entry.info.isRegular || entry.info.isLink) continue;
    if (stopped(w)) return false;
    ScanFolderFile& file = files.emplace_back();
    file.identified = l.identified[i] != 0;
    file.fileID = l.fileIDs[i];
    file.name = std::move(entry.name);
    file.info = entry.info;
    file.folderInode = l.info.inode;
  }
  {
    std::lock_guard<std::mutex> g(w.scan.catalogueLock);
    selectFolderFilesInFSDB(w.s.catalogues, folder, files, w.vssID, w.counters.errors, w.s.config.compression,
                            w.scan.scanTime);
  }
  w.counters.files += files.size();
  if (const LargeFileSink* large = w.scan.largeFiles)
    for (const ScanFolderFile& file : files)
      if (file.identified && file.info.size >= large->minBytes) large->seen(folder + file.name, file.info, file.fileID);
  if (const auto& hook = w.s.run.sinks.scan.scanProcessed)
    for (size_t i = 0; i < files.size(); ++i) hook(w.s, false);
  return true;
}

// The rows of the include's subfolders as the catalogue holds them; none
// when the folder has no subfolders or they cannot be read.
KnownSubfolders knownSubfolders(Walk& w, const std::string& folder, const FolderListing& l) {
  KnownSubfolders known;
  const bool any = std::any_of(l.entries.begin(), l.entries.end(),
                               [](const platform::DirEntry& e) { return e.info.isDir && !e.info.isLink; });
  if (!any) return known;
  std::lock_guard<std::mutex> g(w.scan.catalogueLock);
  (void)readKnownSubfoldersFSDB(w.s.catalogues, folder, known);  // without them each subfolder is looked up alone
  return known;
}

// Whether the subfolder entry i of an include's listing is recorded as it is.
bool subfolderRecorded(const KnownSubfolders& known, const FolderListing& l, size_t i) {
  const platform::DirEntry& e = l.entries[i];
  return e.info.isDir && !e.info.isLink && i < l.identified.size() && l.identified[i] != 0 &&
         known.recorded(l.fileIDs[i], e.name, e.info);
}

// Asks the read-ahead for the subfolders that walkEntry will enter.
void askSubfolders(Walk& w, const std::string& folder, const FolderListing& l) {
  if (w.prefetch != nullptr) w.prefetch->ask(subfoldersToWalk(folder, l));
}

// The folder walk: folder ends with '/'. A selected folder (the walk's
// start, not a subfolder met in a listing) has its row recorded here.
void walkFolder(Walk& w, const std::string& folder, bool selected) {
  if (!isInclude(w) && !folderKnown(w, folder)) return;
  FolderListing l = w.prefetch != nullptr ? w.prefetch->take(folder) : listFolder(folder, isInclude(w));
  if (l.error != 0) return reportUnlisted(w, folder, l.error);
  KnownSubfolders known;
  if (isInclude(w)) {
    noteWalked(w, l.info);
    if (selected) recordFolder(w, folder, l.info);
    askSubfolders(w, folder, l);
    if (!selectFolderFiles(w, folder, l)) return;
    known = knownSubfolders(w, folder, l);
  }
  for (size_t i = 0; i < l.entries.size(); ++i) {
    const platform::DirEntry& entry = l.entries[i];
    if (isInclude(w) && entry.info.isRegular && !entry.info.isLink) continue;  // added above
    if (stopped(w)) return;
    EntryFacts facts;
    facts.recorded = isInclude(w) && subfolderRecorded(known, l, i);
    bool toFolder = false;
    if (entry.info.isLink && i < l.linkToFolder.size()) {
      toFolder = l.linkToFolder[i] != 0;
      facts.toFolder = &toFolder;
    }
    walkEntry(w, folder, l.info, entry, facts);
  }
}

// The first '*' or '?' of the path, or npos.
size_t wildcardAt(const std::string& path) { return path.find_first_of("*?"); }

// A path whose last component (or an earlier one) holds wildcards: every
// matching entry of the folder before it, with the rest of the path after it.
void walkWildcard(Walk& w, const std::string& path, size_t at) {
  const size_t cut = path.rfind('/', at);
  const std::string folder = path.substr(0, cut + 1);
  const size_t end = path.find('/', at);
  const std::string pattern = path.substr(cut + 1, end == std::string::npos ? std::string::npos : end - cut - 1);
  const std::string rest = end == std::string::npos ? std::string() : path.substr(end + 1);
  if (!isInclude(w) && !folderKnown(w, folder)) return;
  std::vector<platform::DirEntry> entries;
  if (const platform::FileResult listed = platform::listDirectory(folder, entries); !listed.ok())
    return reportUnlisted(w, path, listed.code);
  for (const auto& entry : entries) {
    if (stopped(w)) return;
    if (!wildcardMatch(pattern, entry.name)) continue;
    const std::string match = folder + entry.name;
    if (entry.info.isDir && !isInclude(w) && !folderKnown(w, match + "/")) continue;
    if (entry.info.isLink && rest.empty()) {
      scanJunctionPoint(w.s, w.scan, w.day, match, w.recursive, w.op, w.vssID, w.counters, entry.info);
      continue;
    }
    const std::string next = rest.empty() ? match : match + "/" + rest;
    // A rest that holds wildcards names no path: only the last component of
    // a selection may hold them.
    if (platform::statPath(next).exists) walkLiteral(w, next);
  }
}

// A path taken as it stands: '*' and '?' are characters of its names.
void walkLiteral(Walk& w, const std::string& path) {
  if (stopped(w)) return;
  if (!path.empty() && path.back() == '/') return walkFolder(w, path, true);
  const platform::FileInfo info = platform::statPath(path);
  if (info.isLink) {
    scanJunctionPoint(w.s, w.scan, w.day, path, w.recursive, w.op, w.vssID, w.counters, info);
  } else if (!info.exists || info.isDir) {
    walkFolder(w, path + "/", true);
  } else if (info.isRegular) {
    scanOneFile(w.s, w.scan, path, info, w.op, w.vssID, w.counters);
  } else {
    logMessage(path.c_str(), kLogDebug, "Skipping special file [%s]", path.c_str());
  }
}

// A selection's path: its last component may hold wildcards.
void walkPath(Walk& w, const std::string& path) {
  if (path.size() >= 2 && path.compare(path.size() - 2, 2, "/*") == 0)
    return walkLiteral(w, path.substr(0, path.size() - 1));
  if (const size_t at = wildcardAt(path); at != std::string::npos) return walkWildcard(w, path, at);
  walkLiteral(w, path);
}

bool isWriterSelection(const std::string& path) { return startsWithNoCase(path, "$VSS:\\"); }

// Writer components come from the snapshot session's writers; with INI vss
// off the selection cannot be walked and says so.
void walkWriterSelection(Walk& w, const std::string& path) {
  const std::string component = path.substr(6);
  logMessage(nullptr, kLogDebug, "Converting and scanning VSS Writer Component [%s] to folder/file selections",
             component.c_str());
  if (w.s.config.vss != 0) {
    convertVSSSelection(w.s, w.scan, component, w.counters);
    return;
  }
  ++w.counters.errors;
  w.s.run.scanIncomplete = true;
  logMessage(nullptr, kLogError,
             "Ignoring selection [$VSS:\\%s] because use of VSS has been manually disabled in INI file",
             component.c_str());
}

}  // namespace

void scanOneFile(Settings& s, ScanShared& scan, const std::string& path, const platform::FileInfo& info, char op,
                 int64_t vssID, ScanCounters& counters) {
  const size_t cut = path.find_last_of('/');
  {
    std::lock_guard<std::mutex> g(scan.catalogueLock);
    if (op == '+')
      selectFileInFSDB(s.catalogues, path, path.substr(0, cut + 1), path.substr(cut + 1), vssID, counters.errors,
                       s.config.compression, &info, scan.scanTime, false);
    else
      unSelectFileInFSDB(s.catalogues, s.config.retention, path, counters.errors, false);
  }
  ++counters.files;
  if (const auto& hook = s.run.sinks.scan.scanProcessed) hook(s, false);
}

uint64_t scanSelection(Settings& s, ScanShared& scan, int day, const std::string& path, int recursive, char op,
                       int64_t vssID, ScanCounters& counters, bool literal) {
  Walk w{s, scan, day, recursive, op, vssID, counters};
  // Only an include walk into subfolders lists folders it has not seen.
  std::unique_ptr<FolderPrefetch> prefetch;
  if (op == '+' && recursive != 0) {
    prefetch = std::make_unique<FolderPrefetch>(kScanReadAheadThreads);
    w.prefetch = prefetch.get();
  }
  try {
    if (literal)
      walkLiteral(w, path);
    else if (isWriterSelection(path))
      walkWriterSelection(w, path);
    else
      walkPath(w, path);
  } catch (const std::exception& e) {
    ++counters.errors;
    s.run.scanIncomplete = true;
    logMessage(nullptr, kLogFatal, "Exception trapped while processing selection [%c \"%s\" %ld]: %s", op,
               path.c_str(), static_cast<long>(platform::getLastError()), e.what());
  }
  return counters.errors;
}

}  // namespace vorn
