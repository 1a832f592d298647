// The files of a restore handed to its threads a folder at a time. Making
// or renaming a file takes its folder's lock in the file system, so threads
// that work in one folder at the same moment wait for each other: each
// thread walks a folder of its own instead, and once no folder is left
// untaken, a thread that runs dry takes the back half of the longest run
// another thread still has (two threads then share that folder, from its
// two ends).
#pragma once
#include <cstddef>
#include <mutex>
#include <vector>

namespace vorn {

class FolderRuns {
 public:
  // folderStarts: the first index of each folder's run of the work list,
  // ascending (the list is in folder order); count: the length of the list;
  // workers: the number of threads, numbered 0 .. workers - 1.
  FolderRuns(std::vector<size_t> folderStarts, size_t count, size_t workers);

  // The worker's next index: the next one of its own run; when that is done,
  // the first of the next untaken folder; when none is left, the first of
  // the back half of the longest run left. Every index is handed out once.
  // False when none is left.
  [[nodiscard]] bool next(size_t worker, size_t& index);

  // The highest index handed out so far, plus one (0 before the first).
  size_t front();

 private:
  struct Run {
    size_t next = 0, end = 0;
  };
  bool takeFolder(Run& run);
  bool stealHalf(Run& run);

  std::mutex lock_;
  std::vector<size_t> starts_;
  size_t count_ = 0;
  size_t nextFolder_ = 0;
  size_t front_ = 0;
  std::vector<Run> runs_;
};

// The first index of each folder of a list in folder order: where the
// folder key of an entry differs from the one before it.
template <typename List, typename Key>
std::vector<size_t> folderStartsOf(const List& list, Key key) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < list.size(); ++i)
    if (i == 0 || key(list[i]) != key(list[i - 1])) starts.push_back(i);
  return starts;
}

}  // namespace vorn
