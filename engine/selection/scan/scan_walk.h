// The walk of one resolved selection path into fs.db: for an include ('+')
// every file goes into ScanFileList and every folder into Dirs; for an
// exclude ('-') every file is taken out of the queued rows, and only folders
// that Dirs knows are entered. Symbolic links and mount points go to
// scan_links.h.
//
// What the walk meets on Linux: lstat comes first and nothing but a regular
// file is ever reported to the catalogue; FIFOs, sockets and devices are
// passed over without being opened, so the walk can never block on one.
// Only the last component of a path may hold the wildcards '*' and '?'
// (matched exactly, case and all); a path ending in "/*" is its folder.
//
// Threads: several walks run at once on the scan threads. Every catalogue
// call is made under the scan's catalogue lock; the scan threads share
// nothing else but the settings record (read), the selection lists (link
// targets are appended under the selections lock) and the record of folders
// already walked.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "engine/foundation/config/settings.h"
#include "platform/fs/files.h"

namespace vorn {

// The counters of one walk: entries handled (files and links) and errors.
struct ScanCounters {
  uint64_t files = 0;
  uint64_t errors = 0;
};

// Told of every regular file an include walk adds to the catalogue whose
// size reaches minBytes, with the file's identifier; called on the scan
// threads, outside the scan's catalogue lock.
struct LargeFileSink {
  uint64_t minBytes = UINT64_MAX;
  std::function<void(const std::string& path, const platform::FileInfo& info, int64_t fileID)> seen;
};

// What every walk of one scan shares.
struct ScanShared {
  // The scan lock: held around each catalogue call of the walks.
  std::mutex catalogueLock;
  // The local time at which the scan began, stamped on simulated dates.
  int64_t scanTime = 0;
  // Folders an include walk entered, by (device, inode): 1 entered, 2
  // entered with its subfolders. A link whose target folder was walked at
  // least as deeply is not walked again, so link loops end.
  std::mutex walkedLock;
  std::map<std::pair<uint64_t, uint64_t>, int> walked;
  // Makes the check for an existing link target and its addition one step
  // between scan threads.
  std::mutex linkTargetLock;
  // Set before the walks start, when the run wants to hear of large files.
  const LargeFileSink* largeFiles = nullptr;
};

// Walks path with operator op ('+' or '-'); day is the list that receives
// link targets. The counters grow; returns counters.errors. A stop request
// ends the walk with one more error; an include folder that cannot be
// listed is an Error line and one error, and marks the run's scan
// incomplete. A literal path (a link's target) holds no wildcards: '*' and
// '?' are characters of its names.
uint64_t scanSelection(Settings& s, ScanShared& scan, int day, const std::string& path, int recursive, char op,
                       int64_t vssID, ScanCounters& counters, bool literal = false);

// Reports one file (lstat in info) to the catalogue under the scan lock:
// selected for an include, de-selected for an exclude. The files counter
// grows.
void scanOneFile(Settings& s, ScanShared& scan, const std::string& path, const platform::FileInfo& info, char op,
                 int64_t vssID, ScanCounters& counters);

}  // namespace vorn
