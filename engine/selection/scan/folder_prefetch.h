// Folder listings read ahead of the scan's walk. The walk stays one ordered
// pass on its own thread (the catalogue sees the folders in the same order);
// helper threads list the folders it is about to enter, so that its own time
// goes to the catalogue rather than to reading folders and their entries.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/fs/files.h"

namespace vorn {

// A folder as the walk sees it: the folder itself (links followed) and its
// entries, or the Windows error that kept them from being read.
struct FolderListing {
  platform::FileInfo info;
  std::vector<platform::DirEntry> entries;
  // Beside each entry: for a regular file, the identifier of its full path
  // (pathID64), for a folder that of its path with the final '/', made where
  // the folder was read, and whether it could be made.
  std::vector<int64_t> fileIDs;
  std::vector<char> identified;
  // Beside each link entry of such a listing: whether it leads to a folder
  // (its target's stat, made where the folder was read).
  std::vector<char> linkToFolder;
  uint32_t error = 0;
};

// Lists a folder now, on the calling thread; with identifyFiles, its
// regular files' and folders' identifiers and where its links lead too (the
// read-ahead's listings always have them).
FolderListing listFolder(const std::string& folder, bool identifyFiles = true);

// The subfolders an include walk enters from the listed folder, in listing
// order: folders (links not followed) on the folder's own device.
std::vector<std::string> subfoldersToWalk(const std::string& folder, const FolderListing& l);

struct FolderPrefetchState;

// Read-ahead for one walk. Its threads end with it; listings asked for and
// never taken are dropped then.
class FolderPrefetch {
 public:
  explicit FolderPrefetch(size_t threads);
  ~FolderPrefetch();
  FolderPrefetch(const FolderPrefetch&) = delete;
  FolderPrefetch& operator=(const FolderPrefetch&) = delete;

  // The walk will enter these folders next, in this order, before any it
  // asked for earlier (a walk that goes depth first). They are read in that
  // order, and the subfolders of each (subfoldersToWalk) right after it, while
  // few listings wait to be taken: the read-ahead never holds many more than
  // the walk is about to use.
  void ask(const std::vector<std::string>& folders);
  // The folder's listing: read ahead when it was asked for and is ready,
  // waited for when a thread is reading it, else read now.
  FolderListing take(const std::string& folder);

 private:
  std::unique_ptr<FolderPrefetchState> state_;
};

}  // namespace vorn
