// Appending to files that several writers share (the session log): each
// append is one write at the end of the file, so that what was written is in
// the file whatever happens to the process afterwards. appendToFile opens and
// closes the file every time; AppendFile keeps it open for a writer that
// appends often.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fs/owned_fd.h"

namespace platform {

// Appends bytes to path (created with mode when missing) and closes it. The
// bytes go out in one write unless the system accepts only part of them.
// Returns 0 or the Windows error (also left in the thread's last error).
[[nodiscard]] uint32_t appendToFile(const std::string& path, std::string_view bytes, uint32_t mode = 0640);

// Like appendToFile, but writes only when the file is empty (just created,
// or left empty by an earlier failure); a file that already holds data is
// kept as it is. wrote tells which happened. Callers that share the file
// hold a lock around this test and write.
[[nodiscard]] uint32_t appendIfEmpty(const std::string& path, std::string_view bytes, bool& wrote, uint32_t mode = 0640);

// A file held open for appending (created with mode when missing). Not
// shared between threads without a lock of the caller's.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile() { close(); }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // 0 or the Windows error (also left in the thread's last error).
  [[nodiscard]] uint32_t open(const std::string& path, uint32_t mode = 0640);
  [[nodiscard]] bool isOpen() const { return fd_.isOpen(); }
  // Appends bytes as appendToFile does. 0 or the Windows error.
  [[nodiscard]] uint32_t append(std::string_view bytes);
  void close();

 private:
  OwnedFd fd_;
};

}  // namespace platform
