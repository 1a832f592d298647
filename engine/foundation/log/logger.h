// The engine's logger: every message goes through logMessage.
//
// Formats are printf-style over UTF-8 text: "%s" for every text argument.
//
// A line goes to the session log (UTF-16LE HTML, one "[time] label: text<br>"
// line each, serialised across processes by the named mutex "VORNS3 Log
// Mutex"); levels 1, 8 and 9 are echoed on standard output as the plain line
// "[time] label: text", without the page's "<br>"; levels 1, 2, 3
// and 8 become event-log entries while a job category is set, and, when
// given positive, Message rows through the message sink; level 1 raises the
// run's fatal flag. Level 5 and every level above 28 are debug lines, written
// only while debug logging is on. A negative level acts as its absolute value
// but never reaches the message sink.
//
// Message text is HTML-escaped in the session log only (&, <, >, "), so that
// a file name cannot break the page; the console and the sink get the text as
// it is, the event log too except that commas become semicolons. Text that is
// not valid UTF-8 has each bad byte replaced by U+FFFD everywhere.
#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace vorn {

enum LogLevel : int {
  kLogNone = 0,
  kLogFatal = 1,
  kLogError = 2,
  kLogWarning = 3,
  kLogInfo = 4,
  kLogDebug = 5,
  kLogSystem = 6,
  kLogLog = 7,
  kLogInterrupt = 8,
  kLogNote = 9,
  kLogBackup = 10,
  kLogRestore = 11,
  kLogLocal = 12,
  kLogS3 = 13,
  kLogFTP = 14,
  kLogSFTP = 15,
  kLogVORN = 16,
  kLogScan = 17,
  kLogVault = 18,
  kLogData = 19,
  kLogNetwork = 20,
  kLogBegin = 21,
  kLogEnd = 22,
  kLogUpgrade = 23,
  kLogStatus = 24,
  kLogBlackout = 25,
  kLogShare = 26,
  kLogRetention = 27,
  kLogSync = 28,
};

// context names the file or item the message concerns (or null); it becomes
// the fname of the Message row.
void logMessage(const char* context, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

// While one lives on a thread, the Error lines that thread logs are written
// as Debug lines: for work whose failure is not yet the run's (a first read
// of a block that is read again when it is not sound).
class ErrorsAsDebug {
 public:
  ErrorsAsDebug();
  ~ErrorsAsDebug();
  ErrorsAsDebug(const ErrorsAsDebug&) = delete;
  ErrorsAsDebug& operator=(const ErrorsAsDebug&) = delete;
};

// Appends the separator line "<br>" to the session log (header first when
// pending); nothing when no session log is set. Neither echoed nor forwarded.
void logLineBreak();

// Logs the thread's current Windows error at level as
// formatSystemError(<error>, operation, id) (error_text.h).
void logLastError(const char* context, int level, const char* operation, int id);

// The cross-process log lock: an flock on "VORNS3 Log Mutex.lock" in the
// program folder. createLogMutex does nothing when the lock already exists
// and returns whether the lock file could be opened (without it, lines are
// still serialised inside the process). Lines logged before createLogMutex
// or after closeLogMutex are serialised only inside the process.
[[nodiscard]] bool createLogMutex();
void closeLogMutex();

// Puts the header in place in the session log file: creates the file and
// writes the byte-order mark and the six header lines when the file is new or
// empty. A file that already holds lines (a run that started in the same
// second as this one) is kept and appended to, never truncated. Returns 1 when
// the header is in place, 0 when no path is set or the file cannot be written.
[[nodiscard]] int writeLogHeader();

// Event-log writers. An empty sourceName means none: each writer uses the
// first name it was ever given. category 0 means the job category; nothing is
// written while no job category is set (setEventCategory).
// reportEventForLevel writes event id 1000 with the type of the level: 0
// success, 1, 2 and 8 error, 3 warning, 5 (and above 28) nothing, any other
// information; a non-zero success makes it a success entry.
void reportEventForLevel(int level, std::string_view sourceName, std::string_view text, uint16_t category,
                         int success);
// Event id 1001 with a Windows event type value (platform/standins/eventlog.h).
void reportEventText(std::string_view sourceName, std::string_view text, uint16_t category, uint16_t type);
// Syslog needs no registered source: returns 0 (the source is usable).
int installEventSource(std::string_view name, uint32_t categoryCount);

// The logger's process-wide state.
// The session log file; empty means none. Before the first path is set every
// message is dropped; after it is emptied again (with the header written)
// every message goes to the console.
void setSessionLogPath(const std::string& path);
std::string sessionLogPath();
// Whoever points the log at another file sets this, so that the next line
// starts that file with its header.
void setLogHeaderPending(bool pending);
void setDebugLogging(int32_t on);
int32_t debugLogging();
// The fatal flag of the current Settings record, or null.
void setFatalFlagTarget(std::atomic<int32_t>* flag);
// The job category for event-log entries: 5 backup, 6 restore, 0 none.
void setEventCategory(uint16_t category);

// The Message rows of the session status: called for positive levels 1, 2, 3
// and 8 with the level, the message text, the context (empty when null) and
// the caller's last error, outside the log lock (the sink may log). An empty
// function removes the sink.
using MessageSink = std::function<int(int level, const std::string& text, const std::string& fname, uint32_t msdn)>;
void setMessageSink(MessageSink sink);
// The Fatal Error and Error lines written with a negative level since the
// process started: they make no Message row, and so are not in the sink's
// count, but they are errors of the run all the same (the job's end adds
// them to its result).
uint64_t errorLinesWithoutRow();
// Returns the lines counted so far and starts the count again: the job's end
// folds them into the session's error count once.
uint64_t takeErrorLinesWithoutRow();

// For writers that put whole lines into the session log themselves (the
// backup run's batched per-file lines).
// The level's label: levels 0 to 28 by absolute value, any other as level 5.
std::string_view logLabel(int level);
// The local time as the log lines show it: "YYYY/MM/DD-hh:mm:ss".
std::string logTimeText();
// The local time t as the log lines show it.
std::string logTimeText(const std::tm& t);
// &, <, >, and " as HTML entities.
std::string escapeLogHtml(std::string_view text);
// Appends UTF-8 lines (LF ends) to the session log under the log lock, header
// first when pending. Returns 0, or the Windows error (2 when no session log
// is set).
[[nodiscard]] uint32_t appendToSessionLog(std::string_view lines);

}  // namespace vorn
