/*
 * Hands out a file's lines from one block buffer: next looks for a line feed among the bytes
 * between at_ and filled_, and calls fill for another block when there is none. The pieces gather
 * in the caller's string, so a line may span several blocks. A failed read sticks and drops the
 * piece gathered so far.
 */
#include "platform/fs/line_reader.h"

#include <cstring>
#include <memory>
#include <utility>

namespace platform {

LineReader::LineReader(FileHandle file, size_t blockBytes)
    : file_(std::move(file)), blockBytes_(blockBytes == 0 ? 1 : blockBytes), block_(std::make_unique_for_overwrite<char[]>(blockBytes_)) {}

bool LineReader::fill() {
  at_ = filled_ = 0;
  const int64_t got = file_.read(block_.get(), blockBytes_);
  if (got < 0) {
    failed_ = true;
    return false;
  }
  // A file whose length is an exact multiple of the block size takes one more read, of 0 bytes,
  // before ended_ is set.
  filled_ = static_cast<size_t>(got);
  // The file layer's read comes short only at the end of the file.
  ended_ = filled_ < blockBytes_;
  return true;
}

LineRead LineReader::next(std::string& line) {
  line.clear();
  for (;;) {
    if (failed_) {
      line.clear();
      return LineRead::kFailed;
    }
    const char* from = block_.get() + at_;
    const size_t left = filled_ - at_;
    if (const void* feed = std::memchr(from, '\n', left)) {
      const size_t n = static_cast<size_t>(static_cast<const char*>(feed) - from);
      line.append(from, n);
      at_ += n + 1;
      return LineRead::kLine;
    }
    line.append(from, left);
    at_ = filled_;
    // With 4-byte blocks, "ab\ncdef" arrives as "ab\nc" and "def"; the short second block sets
    // ended_, so "cdef" is still given as a line.
    if (ended_) return line.empty() ? LineRead::kEnd : LineRead::kLine;
    (void)fill();  // failed_ tells
  }
}

}  // namespace platform
