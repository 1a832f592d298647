#include "scheduler/service/service_log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <mutex>
#include <thread>

#include "engine/foundation/text/printf_text.h"
#include "engine/foundation/text/text.h"
#include "platform/standins/eventlog.h"
#include "platform/fs/file_append.h"
#include "platform/fs/files.h"
#include "platform/process/processes.h"

namespace vorn::service {

namespace {

// The service's log is the process's: every thread of the service writes to the one file.
// Constant-initialised: usable by any thread from before main to the end.
std::mutex g_logLock;
std::string g_logFile;       // guarded by g_logLock
// What this process takes the log's size to be: read from the file at the
// first line and whenever the count passes the limit (another process may
// have written or rotated it meanwhile), counted up by each line written in
// between. Guarded by g_logLock; kSizeUnknown until read.
constexpr uint64_t kSizeUnknown = UINT64_MAX;
uint64_t g_logBytes = kSizeUnknown;
std::string g_eventSource;   // guarded by g_logLock
// Switches of the service process, set from its parameters and settings for every thread.
std::atomic<bool> g_eventLog{true};
std::atomic<int32_t> g_debug{0};

constexpr int kOpenAttempts = 20;
constexpr size_t kMaxLineText = 32766;

// The text cut to at most max bytes, never inside a UTF-8 sequence.
std::string_view cutUtf8(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Each lone LF becomes CR LF; a CR LF already there stays as it is.
std::string withCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

uint64_t workingSetBytes() {
  platform::ProcessStats stats;
  if (!platform::readProcessStats(static_cast<int>(getpid()), stats)) return 0;
  return stats.residentKB * 1024;
}

bool isTraceLevel(int level) { return level == kSvcDebug || level < 0; }

// Appends one line, retrying while the file cannot be opened (another
// program may hold it briefly). Called under g_logLock.
int appendLine(std::string_view separator, std::string_view text) {
  if (g_logFile.empty()) return kServiceLogNotOpened;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string line = serviceLogLine(local, static_cast<uint64_t>(getpid()),
                                          static_cast<uint64_t>(syscall(SYS_gettid)), workingSetBytes(), separator,
                                          toValidUtf8(text));
  for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
    if (platform::appendToFile(g_logFile, line, 0640) == 0) {
      if (g_logBytes != kSizeUnknown) g_logBytes += line.size();
      return kServiceLogWritten;
    }
    if (attempt < kOpenAttempts) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return kServiceLogNotOpened;
}

// A log above the limit becomes "<log>.old" (replacing an older one) and
// the new log starts with the line that says so, an error entry. The file's
// size is read only when the count is unknown or says it passed the limit.
// Called under g_logLock.
void rotateIfOverLocked() {
  if (g_logFile.empty() || (g_logBytes != kSizeUnknown && g_logBytes <= kServiceLogRotateBytes)) return;
  const platform::FileInfo info = platform::statPath(g_logFile);
  g_logBytes = info.exists ? info.size : 0;
  if (g_logBytes <= kServiceLogRotateBytes) return;
  const std::string old = g_logFile + ".old";
  if (!platform::renamePath(g_logFile, old).ok()) return;  // tried again at the next line
  g_logBytes = 0;
  const std::string text = "Rotation, \"" + g_logFile + "\" -> \"" + old + "\"\n";
  reportServiceEvent(kSvcError, text);
  (void)appendLine("  ", text);  // a line that cannot be written is reported by the next one
}

int writeLine(int level, std::string_view separator, std::string_view text) {
  std::lock_guard<std::mutex> guard(g_logLock);
  rotateIfOverLocked();
  if (level != kSvcFileOnly) reportServiceEvent(level, text);
  return appendLine(separator, text);
}

// A text without its final line feed gets one, cut to the line's limit.
std::string terminated(std::string_view text) {
  std::string line(cutUtf8(text, kMaxLineText - 1));
  line += '\n';
  return line;
}

}  // namespace

std::string serviceLogLine(const std::tm& local, uint64_t pid, uint64_t tid, uint64_t workingSet,
                           std::string_view separator, std::string_view text) {
  std::string head = textf("%04d/%02d/%02d %02d:%02d:%02d, %05llu, %05llu, %12llu B,", local.tm_year + 1900,
                           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                           static_cast<unsigned long long>(pid), static_cast<unsigned long long>(tid),
                           static_cast<unsigned long long>(workingSet));
  head += separator;
  head += text;
  return withCrLf(head);
}

void setServiceLogFile(const std::string& path) {
  std::lock_guard<std::mutex> guard(g_logLock);
  g_logFile = path;
  g_logBytes = kSizeUnknown;
}

std::string serviceLogFile() {
  std::lock_guard<std::mutex> guard(g_logLock);
  return g_logFile;
}

void setServiceEventSource(const std::string& serviceName) {
  std::lock_guard<std::mutex> guard(g_logLock);
  g_eventSource = serviceName;
}

void setServiceEventLog(bool on) { g_eventLog = on; }
void setServiceDebug(int32_t on) { g_debug = on; }
int32_t serviceDebug() { return g_debug; }

int writeServiceLog(int level, std::string_view text) {
  if (text.empty() || text.back() != '\n') return writeServiceLogUtf8(level, text);
  return writeLine(level, "  ", text);
}

int writeServiceLogUtf8(int level, std::string_view text) {
  if (!text.empty() && text.back() == '\n') return writeLine(level, " ", text);
  return writeLine(level, " ", terminated(text));
}

int printServiceLog(int level, const char* format, ...) {
  if (level == kSvcDebug && !g_debug) return kServiceLogWritten;
  std::va_list ap;
  va_start(ap, format);
  std::string text = vtextf(format, ap);
  va_end(ap);
  return writeServiceLog(level, text);
}

// Called with g_logLock held by the writers, so entries keep the lines' order.
void reportServiceEvent(int level, std::string_view text) {
  if (level == kSvcFileOnly || isTraceLevel(level) || !g_eventLog) return;
  std::string entry(cutUtf8(text, kMaxLineText));
  while (!entry.empty() && (entry.back() == '\n' || entry.back() == '\r')) entry.pop_back();
  for (char& c : entry)
    if (c == ',') c = ';';
  (void)platform::reportEvent(g_eventSource, static_cast<uint16_t>(level), 0, 1000, toValidUtf8(entry));  // the log has it
}

int rotateServiceLog() {
  std::lock_guard<std::mutex> guard(g_logLock);
  g_logBytes = kSizeUnknown;
  rotateIfOverLocked();
  if (g_logFile.empty()) return kServiceLogNotOpened;
  return platform::appendToFile(g_logFile, "", 0640) == 0 ? kServiceLogWritten : kServiceLogNotOpened;
}

void closeServiceLog(std::string_view serviceName) {
  printServiceLog(kSvcInfo, "End, %.*s\n", static_cast<int>(serviceName.size()), serviceName.data());
}

void webServerDebugLog(std::string_view text, int force) {
  if (!force) return;
  std::string line(text);
  line += "\r\n";
  writeServiceLog(kSvcInfo, line);
}

}  // namespace vorn::service
