#include "engine/runs/backup/read_ahead.h"

#include <deque>
#include <limits>
#include <utility>

#include "platform/fs/files.h"

namespace vorn {

namespace {

constexpr size_t kGone = std::numeric_limits<size_t>::max();

// The files read ahead that the run's thread has not come to yet, in list
// order, with their bytes.
struct Window {
  std::deque<std::pair<size_t, uint64_t>> files;
  uint64_t bytes = 0;

  void dropBefore(size_t passed) {
    while (!files.empty() && files.front().first < passed) {
      bytes -= files.front().second;
      files.pop_front();
    }
  }
};

// Waits until file i fits in the window: false when the run's thread has
// passed it meanwhile (or the record is going).
bool waitForRoom(ReadAhead& ahead, Window& window, size_t i, uint64_t bytes, uint64_t windowBytes, size_t windowFiles) {
  for (;;) {
    const size_t passed = ahead.passed.load(std::memory_order_acquire);
    if (passed == kGone || i < passed) return false;
    window.dropBefore(passed);
    // One file always fits, whatever its size.
    if (window.files.empty() || (window.bytes + bytes <= windowBytes && window.files.size() < windowFiles)) return true;
    ahead.passed.wait(passed, std::memory_order_acquire);
  }
}

void readAheadLoop(ReadAhead& ahead, size_t count, const ReadAheadFileAt& fileAt, const ReadAheadAsk& ask,
                   uint64_t windowBytes, size_t windowFiles) {
  Window window;
  for (size_t i = 0; i < count; ++i) {
    const std::string* path = nullptr;
    uint64_t bytes = 0;
    if (!fileAt(i, path, bytes) || path == nullptr) continue;
    if (!waitForRoom(ahead, window, i, bytes, windowBytes, windowFiles)) {
      if (ahead.passed.load(std::memory_order_acquire) == kGone) return;
      continue;
    }
    ask(*path);
    window.files.emplace_back(i, bytes);
    window.bytes += bytes;
  }
}

}  // namespace

ReadAhead::ReadAhead(size_t count, ReadAheadFileAt fileAt, ReadAheadAsk ask, uint64_t windowBytes, size_t windowFiles) {
  if (!ask) ask = platform::adviseWillRead;
  thread = std::jthread([this, count, fileAt = std::move(fileAt), ask = std::move(ask), windowBytes, windowFiles] {
    readAheadLoop(*this, count, fileAt, ask, windowBytes, windowFiles);
  });
}

ReadAhead::~ReadAhead() {
  passed.store(kGone, std::memory_order_release);
  passed.notify_all();
  if (thread.joinable()) thread.join();
}

void readAheadPassed(ReadAhead& ahead, size_t i) {
  ahead.passed.store(i, std::memory_order_release);
  ahead.passed.notify_one();
}

}  // namespace vorn
