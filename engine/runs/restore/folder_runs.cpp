/*
 * Hands out the indexes of a work list to several threads under one mutex. next() serves a worker
 * from its own run and refills a dry run through takeFolder first and stealHalf second; both
 * change state the workers share, so they count on next() holding lock_.
 */
#include "engine/runs/restore/folder_runs.h"

#include <algorithm>

namespace vorn {

FolderRuns::FolderRuns(std::vector<size_t> folderStarts, size_t count, size_t workers)
    : starts_(std::move(folderStarts)), count_(count), runs_(std::max<size_t>(workers, 1)) {
  // A list that does not start with a folder start gets one: no index is
  // ever left out.
  if (count_ > 0 && (starts_.empty() || starts_.front() != 0)) starts_.insert(starts_.begin(), 0);
}

bool FolderRuns::takeFolder(Run& run) {
  while (nextFolder_ < starts_.size()) {
    const size_t begin = starts_[nextFolder_];
    const size_t end = std::min(nextFolder_ + 1 < starts_.size() ? starts_[nextFolder_ + 1] : count_, count_);
    ++nextFolder_;
    if (begin < end) {
      run = {begin, end};
      return true;
    }
  }
  return false;
}

bool FolderRuns::stealHalf(Run& run) {
  Run* longest = nullptr;
  for (Run& other : runs_)
    if (other.end - other.next >= 2 && (longest == nullptr || other.end - other.next > longest->end - longest->next))
      longest = &other;
  if (longest == nullptr) return false;
  // A run with next 10 and end 15 gives middle 12: the taker gets 12 to 14 and the owner keeps 10
  // and 11. Asking for at least two left keeps both parts non-empty, so next() can hand out an
  // index at once.
  const size_t middle = longest->next + (longest->end - longest->next) / 2;
  run = {middle, longest->end};
  longest->end = middle;
  return true;
}

bool FolderRuns::next(size_t worker, size_t& index) {
  std::lock_guard<std::mutex> g(lock_);
  Run& own = runs_[std::min(worker, runs_.size() - 1)];
  if (own.next >= own.end && !takeFolder(own) && !stealHalf(own)) return false;
  index = own.next++;
  front_ = std::max(front_, own.next);
  return true;
}

size_t FolderRuns::front() {
  std::lock_guard<std::mutex> g(lock_);
  return front_;
}

}  // namespace vorn
