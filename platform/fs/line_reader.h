// Lines of an open file, read through the file layer a block at a time: a
// line that runs across the end of a block comes whole, and a read that
// fails is told apart from the end of the file, so that a caller never takes
// a cut file for a whole one.
#pragma once
#include <cstddef>
#include <memory>
#include <string>

#include "platform/fs/file_handle.h"

namespace platform {

enum class LineRead {
  kLine,    // a line was read
  kEnd,     // the file has no more
  kFailed,  // a read failed: the last error says why
};

class LineReader {
 public:
  // Reads file (open for reading) from where it stands, blockBytes at a time.
  explicit LineReader(FileHandle file, size_t blockBytes = size_t{64} << 10);

  // The next line without its line feed; a carriage return before it is
  // kept, for the callers that care to strip it. A last line without a line
  // feed is a line. kEnd (line empty) once nothing is left; kFailed (line
  // empty, a part of a line is never given) after a read failed, and on
  // every call after that.
  [[nodiscard]] LineRead next(std::string& line);

 private:
  // Reads the next block; false after a failure.
  bool fill();

  FileHandle file_;
  size_t blockBytes_;
  std::unique_ptr<char[]> block_;
  size_t at_ = 0;      // the first byte of the block not yet given
  size_t filled_ = 0;  // the bytes of the block read
  bool ended_ = false;
  bool failed_ = false;
};

}  // namespace platform
