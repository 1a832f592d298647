// The files of a backup run asked of the disk ahead of the workers. A thread
// of its own goes down the run's list a window ahead of the file the run's
// thread hands out and asks the system to read each small file into its
// cache, so that the disk reads many files at once, and reads while the
// cores are busy with the large files, instead of one file per worker as
// each worker comes to it. Only the system's cache holds what is read ahead:
// every file is opened, checked and read by its worker as ever, so a file
// that changed or went meanwhile is found so there, and a file read ahead
// that the cache let go is read again.
//
// The window: at most kReadAheadBytes of files and kReadAheadFiles files
// past the one handed out last. The thread ends at the end of the list or
// when the record goes, whichever comes first.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace vorn {

constexpr uint64_t kReadAheadBytes = 128ull << 20;
constexpr size_t kReadAheadFiles = 8192;

// File i of the list: true with its path and size when it is to be read
// ahead, false to pass it over. Called on the read-ahead thread only; the
// list must not change while the record lives.
using ReadAheadFileAt = std::function<bool(size_t i, const std::string*& path, uint64_t& bytes)>;
// Asks the system to read a file into its cache, without waiting for it.
using ReadAheadAsk = std::function<void(const std::string& path)>;

struct ReadAhead {
  // count: the list's length. ask defaults to platform::adviseWillRead;
  // what it cannot do is left to the worker that opens the file afterwards.
  ReadAhead(size_t count, ReadAheadFileAt fileAt, ReadAheadAsk ask = {}, uint64_t windowBytes = kReadAheadBytes,
            size_t windowFiles = kReadAheadFiles);
  ~ReadAhead();  // stops the thread and waits for it
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The index of the file the run's thread handed out last; SIZE_MAX once
  // the record goes.
  std::atomic<size_t> passed{0};
  std::jthread thread;
};

// The run's thread has come to file i of the list (indexes only grow).
void readAheadPassed(ReadAhead& ahead, size_t i);

}  // namespace vorn
