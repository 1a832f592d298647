// Where each item of a restore run lands: its target (the catalogue path,
// or below the destination; restoreTargetFor, restore_run.h), the name of
// each version in mode 4, and the open folders the targets are made in,
// reached without following links that could lead out of the destination.
// Internal to the restore run.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "engine/foundation/config/paths.h"
#include "platform/errors.h"
#include "platform/fs/folder_nofollow.h"

namespace vorn {

struct RestoreRun;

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

// The open folder of a target, made with the folders on the way to it when
// missing: below the destination each is a plain folder, never a link. None
// (error set) when it cannot be reached so.
FolderCache::Handle targetFolder(RestoreRun& st, const std::string& target, uint32_t& error);

// The checked target of an item, its folder made. False (an error logged)
// when it cannot be placed. In mode 4 the name carries the version's dates
// (held: what the version holds, which keeps two of one second apart).
bool placeTarget(RestoreRun& st, const std::string& path, int64_t date, int64_t backupDate, const std::string& held,
                 std::string& target);

// Whether the item is left as it stands: without overwrite, a target that is
// already there is kept, and a line says so.
bool skippedAsPresent(RestoreRun& st, const std::string& target, uint64_t number);

}  // namespace vorn
