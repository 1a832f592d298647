// Shared between the logger's files; not for other callers.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace platform {
class NamedMutex;
}

namespace vorn::logdetail {

// Holds the in-process log lock and, when it exists, the cross-process one,
// always in that order. Nothing else is waited for while it is held.
class LogLock {
 public:
  LogLock();
  ~LogLock();
  LogLock(const LogLock&) = delete;
  LogLock& operator=(const LogLock&) = delete;

 private:
  std::unique_lock<std::mutex> local_;
  platform::NamedMutex* named_ = nullptr;
};

enum class HeaderState { kReady, kNoLog, kFailed };

// True once the header of the current log is in place: a line then needs
// no header step (and no lock for it).
bool headerInPlace();
// Under LogLock: puts the header in place when it is pending. kNoLog when no
// path is set while the header is pending (nothing set up yet); kFailed with
// the Windows error when the file cannot be written.
HeaderState ensureHeaderLocked(const std::string& path, uint32_t& error);
// Under LogLock: appends UTF-8 text as UTF-16LE with CR LF line ends, to the
// log file held open between calls.
[[nodiscard]] uint32_t appendLocked(const std::string& path, std::string_view utf8);

std::string currentPath();
uint16_t eventCategory();
std::atomic<int32_t>* fatalTarget();

// Text: the number of UTF-16 units of valid UTF-8, and a cut at a character
// boundary to at most maxUnits of them.
void cutToUnits(std::string& text, size_t maxUnits);
// UTF-8 (already valid) with LF as CR LF, as UTF-16LE bytes.
std::string toLogFileBytes(std::string_view utf8);
// The byte-order mark and the six lines that open every session log.
std::string logHeaderBytes();

}  // namespace vorn::logdetail
