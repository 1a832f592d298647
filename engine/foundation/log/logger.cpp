// logMessage and the texts it is built from.
#include "engine/foundation/log/logger.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <cstdlib>

#include "engine/foundation/log/error_text.h"
#include "engine/foundation/log/log_internal.h"
#include "engine/foundation/text/printf_text.h"
#include "engine/foundation/text/text.h"
#include "platform/errors.h"

namespace vorn {

namespace {

constexpr int kLastLevel = 28;
// A message text is cut to this many UTF-16 units.
constexpr size_t kMaxMessageUnits = 65533;

constexpr std::string_view kLabels[kLastLevel + 1] = {
    "",         "Fatal Error", "Error   ", "Warning ", "Info    ", "Debug   ", "System  ", "Log     ",
    "Interrupt", "Note    ",   "Backup  ", "Restore ", "Local   ", "S3      ", "FTP     ", "SFTP    ",
    "VORN    ", "Scan    ",    "Vault   ", "Data    ", "Network ", "Begin   ", "End     ", "Upgrade ",
    "Status  ", "Blackout",    "Share",    "Retention", "Sync"};

int levelIndex(int level) {
  long long magnitude = std::llabs(static_cast<long long>(level));
  return magnitude <= kLastLevel ? static_cast<int>(magnitude) : kLogDebug;
}

bool goesToEventsAndMessages(int index) {
  return index == kLogFatal || index == kLogError || index == kLogWarning || index == kLogInterrupt;
}

bool echoedToConsole(int index) { return index == kLogFatal || index == kLogInterrupt || index == kLogNote; }

// The logger is the process's and is handed no run: what it counts is the process's too.
// Fatal Error and Error lines given negative: no Message row counts them.
std::atomic<uint64_t> g_errorLinesWithoutRow{0};

std::mutex& sinkLock() {
  static std::mutex m;
  return m;
}

MessageSink& sinkSlot() {
  static MessageSink sink;
  return sink;
}

void callSink(int level, const std::string& text, const char* context, uint32_t msdn) {
  MessageSink sink;
  {
    std::lock_guard<std::mutex> g(sinkLock());
    sink = sinkSlot();
  }
  if (sink) sink(level, text, context ? std::string(context) : std::string(), msdn);
}

std::string formatText(const char* format, std::va_list ap) {
  std::string text = vtextf(format, ap);
  if (text.empty()) return text;
  text = toValidUtf8(text);
  logdetail::cutToUnits(text, kMaxMessageUnits);
  return text;
}

void printToConsole(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The file line, or the console lines that say it was lost.
void writeLine(const std::string& path, logdetail::HeaderState header, uint32_t headerError, int index,
               const std::string& fileLine, const std::string& consoleLine) {
  if (path.empty()) {
    printToConsole(consoleLine);
    return;
  }
  uint32_t err = header == logdetail::HeaderState::kReady ? logdetail::appendLocked(path, fileLine) : headerError;
  if (err != 0) {
    printToConsole(formatSystemError(err, "log write", -1));
    printToConsole("LOG OPEN FAILURE " + std::to_string(err) + "]: " + consoleLine);
    return;
  }
  if (echoedToConsole(index)) printToConsole(consoleLine);
}

void emitMessage(const char* context, int level, const char* format, std::va_list ap, uint32_t lastError) {
  const int index = levelIndex(level);
  const std::string path = logdetail::currentPath();
  uint32_t headerError = 0;
  logdetail::HeaderState header = logdetail::HeaderState::kReady;
  if (!logdetail::headerInPlace()) {
    logdetail::LogLock lock;
    header = logdetail::ensureHeaderLocked(path, headerError);
  }
  // Nothing is set up yet: the line has no file to go to.
  if (header == logdetail::HeaderState::kNoLog) return;

  const std::string text = formatText(format, ap);
  const std::string prefix = "[" + logTimeText() + "] " + std::string(kLabels[index]) + ": ";
  // The page's line break belongs to the session log; the console shows the
  // plain line.
  const std::string consoleLine = prefix + text;
  const std::string fileLine = prefix + escapeLogHtml(text) + "<br>\n";

  // Outside the log lock: the sink takes the status writers' lock and may log.
  if (goesToEventsAndMessages(index)) {
    reportEventForLevel(index, {}, text, 0, 0);
    if (level > 0 && level <= kLastLevel)
      callSink(index, text, context, lastError);
    else if (index == kLogFatal || index == kLogError)
      g_errorLinesWithoutRow.fetch_add(1, std::memory_order_relaxed);
  }
  {
    logdetail::LogLock lock;
    writeLine(path, header, headerError, index, fileLine, consoleLine);
  }
  if (index == kLogFatal) {
    if (std::atomic<int32_t>* fatal = logdetail::fatalTarget()) fatal->store(1);
  }
}

}  // namespace

std::string_view logLabel(int level) { return kLabels[levelIndex(level)]; }

std::string logTimeText() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  return logTimeText(t);
}

std::string logTimeText(const std::tm& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d-%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

namespace {
thread_local int t_errorsAsDebug = 0;
}  // namespace

ErrorsAsDebug::ErrorsAsDebug() { ++t_errorsAsDebug; }
ErrorsAsDebug::~ErrorsAsDebug() { --t_errorsAsDebug; }

void logMessage(const char* context, int level, const char* format, ...) {
  if (t_errorsAsDebug > 0 && levelIndex(level) == kLogError) level = level < 0 ? -kLogDebug : kLogDebug;
  // A debug line with debug logging off costs nothing: this test comes first.
  if (levelIndex(level) == kLogDebug && debugLogging() == 0) return;
  const uint32_t lastError = platform::getLastError();
  std::va_list ap;
  va_start(ap, format);
  emitMessage(context, level, format, ap, lastError);
  va_end(ap);
  platform::setLastError(lastError);
}

void logLastError(const char* context, int level, const char* operation, int id) {
  logMessage(context, level, "%s", formatSystemError(platform::getLastError(), operation ? operation : "", id).c_str());
}

uint64_t errorLinesWithoutRow() { return g_errorLinesWithoutRow.load(std::memory_order_relaxed); }

uint64_t takeErrorLinesWithoutRow() { return g_errorLinesWithoutRow.exchange(0, std::memory_order_relaxed); }

void setMessageSink(MessageSink sink) {
  std::lock_guard<std::mutex> g(sinkLock());
  sinkSlot() = std::move(sink);
}

}  // namespace vorn
