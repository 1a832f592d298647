#include "engine/selection/folder_prefetch.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "engine/foundation/catalogue/fs_db.h"
#include "platform/errors.h"

namespace vorn {

namespace {
// Listings asked for and not yet taken, at most: a wide tree holds no more
// than this many folders' entries in memory ahead of the walk.
constexpr size_t kMostAhead = 256;

struct Slot {
  enum class Stage { Queued, Reading, Ready } stage = Stage::Queued;
  FolderListing listing;
};
}  // namespace

struct FolderPrefetchState {
  std::mutex lock;
  std::condition_variable work, ready;
  std::deque<std::string> queue;
  std::unordered_map<std::string, Slot> slots;
  bool ending = false;
  std::vector<std::jthread> threads;
};

FolderListing listFolder(const std::string& folder, bool identifyFiles) {
  FolderListing l;
  l.info = platform::statFollowingLinks(folder);
  l.error = l.info.isDir ? platform::listDirectory(folder, l.entries) : platform::kErrorPathNotFound;
  if (!identifyFiles) return l;
  l.fileIDs.assign(l.entries.size(), 0);
  l.identified.assign(l.entries.size(), 0);
  for (size_t i = 0; i < l.entries.size(); ++i) {
    const platform::DirEntry& e = l.entries[i];
    if (e.info.isRegular && !e.info.isLink) l.identified[i] = pathID64(folder + e.name, l.fileIDs[i]) == 0;
  }
  return l;
}

namespace {
void readAhead(FolderPrefetchState& st) {
  std::unique_lock<std::mutex> g(st.lock);
  for (;;) {
    st.work.wait(g, [&] { return st.ending || !st.queue.empty(); });
    if (st.ending) return;
    const std::string folder = std::move(st.queue.front());
    st.queue.pop_front();
    auto it = st.slots.find(folder);
    if (it == st.slots.end() || it->second.stage != Slot::Stage::Queued) continue;  // taken meanwhile
    it->second.stage = Slot::Stage::Reading;
    g.unlock();
    FolderListing l;
    try {
      l = listFolder(folder);
    } catch (...) {  // out of memory: the walk reports the folder unlisted
      l = FolderListing{};
      l.error = platform::kErrorNotEnoughMemory;
    }
    g.lock();
    // The slot stays while Reading: take() waits for it, never erases it.
    Slot& slot = st.slots.at(folder);
    slot.listing = std::move(l);
    slot.stage = Slot::Stage::Ready;
    st.ready.notify_all();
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

void FolderPrefetch::ask(const std::string& folder) {
  {
    std::lock_guard<std::mutex> g(state_->lock);
    if (state_->slots.size() >= kMostAhead || state_->slots.contains(folder)) return;
    state_->slots.emplace(folder, Slot{});
    state_->queue.push_back(folder);
  }
  state_->work.notify_one();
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
  return l;
}

}  // namespace vorn
