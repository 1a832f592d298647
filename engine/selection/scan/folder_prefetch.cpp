#include "engine/selection/scan/folder_prefetch.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "engine/foundation/catalogue/fs_db.h"
#include "engine/foundation/log/caught_exception.h"
#include "platform/errors.h"

namespace vorn {

namespace {
// Listings being read or read and not yet taken, at most: a wide tree holds
// no more than this many folders' entries in memory ahead of the walk. The
// names of the folders asked for are not bounded.
constexpr size_t kMostHeld = 256;
// Threads waiting for room are woken once the walk has taken this many of a
// full read-ahead, not at every listing it takes: each wake costs the walk a
// system call.
constexpr size_t kRefillAt = kMostHeld - 32;

struct Slot {
  enum class Stage { Queued, Reading, Ready } stage = Stage::Queued;
  FolderListing listing;
};
}  // namespace

struct FolderPrefetchState {
  std::mutex lock;
  std::condition_variable work, ready;
  // The folders asked for, in the order the walk enters them: the subfolders
  // of the folder it listed last come first. A name whose slot is gone (taken
  // before a thread began it) is passed over.
  std::deque<std::string> queue;
  std::unordered_map<std::string, Slot> slots;
  size_t held = 0;  // slots Reading or Ready
  bool ending = false;
  std::vector<std::jthread> threads;
};

FolderListing listFolder(const std::string& folder, bool identifyFiles) {
  FolderListing l;
  l.info = platform::statFollowingLinks(folder);
  l.error = l.info.isDir ? platform::listDirectory(folder, l.entries).code : platform::kErrorPathNotFound;
  if (!identifyFiles) return l;
  l.fileIDs.assign(l.entries.size(), 0);
  l.identified.assign(l.entries.size(), 0);
  l.linkToFolder.assign(l.entries.size(), 0);
  std::string path = folder;  // one buffer for the folder's file and subfolder paths
  for (size_t i = 0; i < l.entries.size(); ++i) {
    const platform::DirEntry& e = l.entries[i];
    if (!e.info.isLink && !e.info.isRegular && !e.info.isDir) continue;
    path.resize(folder.size());
    path += e.name;
    if (e.info.isLink) {
      l.linkToFolder[i] = platform::statFollowingLinks(path).isDir ? 1 : 0;
      continue;
    }
    if (e.info.isDir) path += '/';
    l.identified[i] = pathID64(path, l.fileIDs[i]) == 0;
  }
  return l;
}

std::vector<std::string> subfoldersToWalk(const std::string& folder, const FolderListing& l) {
  std::vector<std::string> subfolders;
  for (const auto& entry : l.entries)
    if (entry.info.isDir && !entry.info.isLink && entry.info.device == l.info.device)
      subfolders.push_back(folder + entry.name + "/");
  return subfolders;
}

namespace {
// Queues the folders at the front, in their order, each one not asked for
// already. Called under the state's lock; true when one was queued.
bool queueFirst(FolderPrefetchState& st, const std::vector<std::string>& folders) {
  bool queued = false;
  for (auto it = folders.rbegin(); it != folders.rend(); ++it)
    if (st.slots.try_emplace(*it).second) {
      st.queue.push_front(*it);
      queued = true;
    }
  return queued;
}

void readAhead(FolderPrefetchState& st) {
  std::unique_lock<std::mutex> g(st.lock);
  for (;;) {
    st.work.wait(g, [&] { return st.ending || (!st.queue.empty() && st.held < kMostHeld); });
    if (st.ending) return;
    const std::string folder = std::move(st.queue.front());
    st.queue.pop_front();
    auto it = st.slots.find(folder);
    if (it == st.slots.end() || it->second.stage != Slot::Stage::Queued) continue;  // taken meanwhile
    it->second.stage = Slot::Stage::Reading;
    ++st.held;
    g.unlock();
    FolderListing l;
    try {
      l = listFolder(folder);
    } catch (...) {  // out of memory: the walk reports the folder unlisted
      logCaughtException("the read-ahead of a folder");
      l = FolderListing{};
      l.error = platform::kErrorNotEnoughMemory;
    }
    std::vector<std::string> subfolders;
    if (l.error == 0) {
      try {
        subfolders = subfoldersToWalk(folder, l);
      } catch (const std::bad_alloc&) {
        subfolders.clear();  // the walk asks for them when it takes this one
      }
    }
    g.lock();
    // The walk enters the subfolders next: they are read ahead before the
    // folders asked for earlier, so the read-ahead goes down the tree as the
    // walk does, not one level at a time behind it.
    const bool queued = queueFirst(st, subfolders);
    // The slot stays while Reading: take() waits for it, never erases it.
    Slot& slot = st.slots.at(folder);
    slot.listing = std::move(l);
    slot.stage = Slot::Stage::Ready;
    st.ready.notify_all();
    if (queued) st.work.notify_all();
  }
}
}  // namespace

FolderPrefetch::FolderPrefetch(size_t threads) : state_(std::make_unique<FolderPrefetchState>()) {
  for (size_t i = 0; i < threads; ++i) state_->threads.emplace_back([st = state_.get()] { readAhead(*st); });
}

FolderPrefetch::~FolderPrefetch() {
  {
    std::lock_guard<std::mutex> g(state_->lock);
    state_->ending = true;
  }
  state_->work.notify_all();
  state_->threads.clear();  // joins
}

void FolderPrefetch::ask(const std::vector<std::string>& folders) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(state_->lock);
    wake = queueFirst(*state_, folders) && state_->held < kMostHeld;
  }
  if (wake) state_->work.notify_all();
}

FolderListing FolderPrefetch::take(const std::string& folder) {
  std::unique_lock<std::mutex> g(state_->lock);
  auto it = state_->slots.find(folder);
  if (it == state_->slots.end() || it->second.stage == Slot::Stage::Queued) {
    // Not asked for, or no thread has begun it: read it here.
    if (it != state_->slots.end()) state_->slots.erase(it);
    g.unlock();
    return listFolder(folder);
  }
  state_->ready.wait(g, [&] { return state_->slots.at(folder).stage == Slot::Stage::Ready; });
  it = state_->slots.find(folder);
  FolderListing l = std::move(it->second.listing);
  state_->slots.erase(it);
  const bool refill = --state_->held == kRefillAt;
  g.unlock();
  if (refill) state_->work.notify_all();
  return l;
}

}  // namespace vorn
