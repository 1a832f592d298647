// The read-ahead of a backup run's small files: it asks for the files of the
// list in order, passes over what it is told to, never gets more than its
// window ahead of the run's thread, skips what the run has already reached,
// and lets its record go while it waits for room.
#include "engine/runs/backup/read_ahead.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace vorn {
namespace {

struct ListFile {
  std::string path;
  uint64_t bytes;
  bool candidate;
};

// Records every ask, checking at each one that the files asked for and not
// yet reached by the run stay within the window.
class Asks {
 public:
  Asks(const std::vector<ListFile>& list, uint64_t windowBytes, size_t windowFiles)
      : list_(list), windowBytes_(windowBytes), windowFiles_(windowFiles) {}

  void attach(ReadAhead* ahead) {
    std::lock_guard guard(lock_);
    ahead_ = ahead;
  }

  void ask(const std::string& path) {
    std::lock_guard guard(lock_);
    size_t i = 0;
    while (i < list_.size() && list_[i].path != path) ++i;
    asked_.push_back(i);
    const size_t passed = ahead_ != nullptr ? ahead_->passed.load() : 0;
    uint64_t bytes = 0;
    size_t files = 0;
    for (size_t k : asked_)
      if (k >= passed) bytes += list_[k].bytes, ++files;
    if (files > 1 && (bytes > windowBytes_ || files > windowFiles_)) overran_ = true;
    changed_.notify_all();
  }

  // Waits until n files were asked for: the list of their indexes.
  std::vector<size_t> waitFor(size_t n) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, std::chrono::minutes(2), [&] { return asked_.size() >= n; });
    return asked_;
  }

  bool overran() {
    std::lock_guard guard(lock_);
    return overran_;
  }

 private:
  const std::vector<ListFile>& list_;
  uint64_t windowBytes_;
  size_t windowFiles_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<size_t> asked_;
  ReadAhead* ahead_ = nullptr;
  bool overran_ = false;
};

ReadAheadFileAt fileAtOf(const std::vector<ListFile>& list) {
  return [&list](size_t i, const std::string*& path, uint64_t& bytes) {
    if (!list[i].candidate) return false;
    path = &list[i].path;
    bytes = list[i].bytes;
    return true;
  };
}

TEST(ReadAhead, StaysWithinItsWindowAndFollowsTheRun) {
  // Window: 100 bytes, 3 files.
  const std::vector<ListFile> list = {
      {"a", 40, true},  {"b", 40, true}, {"large", 0, false}, {"c", 30, true},  // c does not fit beside a and b
      {"d", 40, true},                                                          // nor d beside b and c
      {"e", 10, true},  {"f", 10, true},                                        // three files at most
      {"g", 500, true},                                                         // alone over the window: asked alone
      {"h", 10, true},  {"i", 10, true}, {"j", 10, true},
  };
  Asks asks(list, 100, 3);
  {
    ReadAhead ahead(
        list.size(), fileAtOf(list), [&](const std::string& p) { asks.ask(p); }, 100, 3);
    asks.attach(&ahead);
    EXPECT_EQ((std::vector<size_t>{0, 1}), asks.waitFor(2));
    readAheadPassed(ahead, 1);  // a reached: c fits
    EXPECT_EQ((std::vector<size_t>{0, 1, 3}), asks.waitFor(3));
    readAheadPassed(ahead, 3);  // b reached: d and e fit beside c, f does not (three files)
    EXPECT_EQ((std::vector<size_t>{0, 1, 3, 4, 5}), asks.waitFor(5));
    readAheadPassed(ahead, 6);  // the run is at f: g waits for the window to empty
    EXPECT_EQ((std::vector<size_t>{0, 1, 3, 4, 5, 6}), asks.waitFor(6));
    readAheadPassed(ahead, 7);
    EXPECT_EQ((std::vector<size_t>{0, 1, 3, 4, 5, 6, 7}), asks.waitFor(7));
    readAheadPassed(ahead, 9);  // the run went past h while g was read: h is not asked for
    EXPECT_EQ((std::vector<size_t>{0, 1, 3, 4, 5, 6, 7, 9, 10}), asks.waitFor(9));
    asks.attach(nullptr);
  }
  EXPECT_FALSE(asks.overran());
}

TEST(ReadAhead, GoesWhileWaitingForRoom) {
  std::vector<ListFile> list;
  for (int i = 0; i < 1000; ++i) list.push_back({"f" + std::to_string(i), 1 << 20, true});
  Asks asks(list, 4 << 20, 1000);
  {
    ReadAhead ahead(
        list.size(), fileAtOf(list), [&](const std::string& p) { asks.ask(p); }, 4 << 20, 1000);
    EXPECT_EQ(4u, asks.waitFor(4).size());
    // The run stops here: the record goes with the thread waiting for room.
  }
  EXPECT_EQ(4u, asks.waitFor(4).size());
}

}  // namespace
}  // namespace vorn
