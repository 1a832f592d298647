// The session log file and the logger's process-wide state.
#include <memory>

#include "engine/foundation/log/log_internal.h"
#include "engine/foundation/log/logger.h"
#include "platform/fs/create_file.h"
#include "platform/errors.h"
#include "platform/fs/file_append.h"
#include "platform/process/named_mutex.h"
#include "platform/process/program.h"

namespace vorn {

namespace {

constexpr const char* kLogMutexName = "VORNS3 Log Mutex";
constexpr uint32_t kLogFileMode = 0640;

struct LogState {
  std::mutex stateLock;  // guards path
  std::string path;
  std::atomic<bool> headerPending{true};
  std::atomic<int32_t> debug{0};
  std::atomic<uint16_t> category{0};
  std::atomic<std::atomic<int32_t>*> fatalTarget{nullptr};

  // Taken first by every writer; also guards named and the open file.
  std::mutex lineLock;
  std::unique_ptr<platform::NamedMutex> named;
  // The session log held open between lines, and the path it was opened
  // under; closed whenever the log is pointed elsewhere or gets its header
  // again (the file may be a new one by then).
  platform::AppendFile file;
  std::string filePath;
};

LogState& state() {
  static LogState s;
  return s;
}

}  // namespace

namespace logdetail {

LogLock::LogLock() : local_(state().lineLock) {
  named_ = state().named.get();
  if (named_) named_->lock();
}

LogLock::~LogLock() {
  if (named_) named_->unlock();
}

std::string currentPath() {
  std::lock_guard<std::mutex> g(state().stateLock);
  return state().path;
}

uint16_t eventCategory() { return state().category.load(); }

bool headerInPlace() { return !state().headerPending.load(); }

HeaderState ensureHeaderLocked(const std::string& path, uint32_t& error) {
  error = 0;
  if (!state().headerPending.load()) return HeaderState::kReady;
  if (path.empty()) return HeaderState::kNoLog;
  state().file.close();
  bool wrote = false;
  error = platform::appendIfEmpty(path, logHeaderBytes(), wrote, kLogFileMode);
  if (error != 0) return HeaderState::kFailed;
  state().headerPending.store(false);
  return HeaderState::kReady;
}

uint32_t appendLocked(const std::string& path, std::string_view utf8) {
  LogState& st = state();
  if (!st.file.isOpen() || st.filePath != path) {
    if (const uint32_t rc = st.file.open(path, kLogFileMode); rc != 0) return rc;
    st.filePath = path;
  }
  const uint32_t rc = st.file.append(toLogFileBytes(utf8));
  // A failed write is tried on a fresh opening next time.
  if (rc != 0) st.file.close();
  return rc;
}

}  // namespace logdetail

bool createLogMutex() {
  std::lock_guard<std::mutex> g(state().lineLock);
  if (!state().named) state().named = std::make_unique<platform::NamedMutex>(platform::programFolder(), kLogMutexName);
  return state().named->valid();
}

void closeLogMutex() {
  std::lock_guard<std::mutex> g(state().lineLock);
  state().named.reset();
}

int writeLogHeader() {
  const uint32_t lastError = platform::getLastError();
  const std::string path = logdetail::currentPath();
  int written = 0;
  if (!path.empty()) {
    logdetail::LogLock lock;
    bool wrote = false;
    written = platform::appendIfEmpty(path, logdetail::logHeaderBytes(), wrote, kLogFileMode) == 0 ? 1 : 0;
  }
  platform::setLastError(lastError);
  return written;
}

uint32_t appendToSessionLog(std::string_view lines) {
  const uint32_t lastError = platform::getLastError();
  const std::string path = logdetail::currentPath();
  uint32_t rc = platform::kErrorFileNotFound;
  if (!path.empty()) {
    logdetail::LogLock lock;
    if (logdetail::ensureHeaderLocked(path, rc) == logdetail::HeaderState::kReady)
      rc = logdetail::appendLocked(path, lines);
  }
  platform::setLastError(lastError);
  return rc;
}

void logLineBreak() { (void)appendToSessionLog("<br>\n"); }  // a failed write is tried afresh by the next line

namespace {
void openCallLine(const std::string& context, const std::string& line) {
  logMessage(context.c_str(), -kLogDebug, "%s", line.c_str());
}
}  // namespace

void setSessionLogPath(const std::string& path) {
  // The file-open call's lines are debug lines of this log; before any log
  // is set they would be dropped anyway.
  platform::setOpenCallLog(openCallLine);
  {
    std::lock_guard<std::mutex> g(state().lineLock);
    state().file.close();
  }
  std::lock_guard<std::mutex> g(state().stateLock);
  state().path = path;
}

std::string sessionLogPath() { return logdetail::currentPath(); }
void setLogHeaderPending(bool pending) { state().headerPending.store(pending); }
void setDebugLogging(int32_t on) { state().debug.store(on); }
int32_t debugLogging() { return state().debug.load(); }
void setFatalFlagTarget(std::atomic<int32_t>* flag) { state().fatalTarget.store(flag); }
void setEventCategory(uint16_t category) { state().category.store(category); }

namespace logdetail {
std::atomic<int32_t>* fatalTarget() { return state().fatalTarget.load(); }
}

}  // namespace vorn
