// The service log: one line per message in "<install folder>/<service
// name>.log" beside the program, and an event-log entry (syslog) for every
// level but the debug ones.
//
// Every line and its entry are written under one process-wide lock, which
// exists before main runs, so lines from any number of threads never
// interleave. The file is opened, appended to and closed for each line: other
// programs can read it at any time, and a deleted or moved file is simply
// made anew. Text is UTF-8 throughout and written byte for byte (a sequence
// that is not UTF-8 becomes U+FFFD); each line feed is stored as CR LF.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace vorn::service {

// The levels. 0 writes the file only; 1, 2, 3, 4 and 17 also make an event
// entry of that type. Debug lines (5) are written only while the INI's debug
// switch is on, and the traces (-123 of the console and engine threads, -5 of
// the portal transport) are file-only: a trace never reaches syslog.
enum ServiceLogLevel : int {
  kSvcFileOnly = 0,
  kSvcError = 1,
  kSvcWarning = 2,
  kSvcNote = 3,
  kSvcInfo = 4,
  kSvcDebug = 5,
  kSvcSelection = 17,
  kSvcPortalTrace = -5,
  kSvcTrace = -123,
};

// The rotation limit: a larger log is moved to "<log>.old" at service start,
// and by the first line written once it has grown past it.
constexpr uint64_t kServiceLogRotateBytes = 10485760;

// Writer results.
constexpr int kServiceLogWritten = 0;
constexpr int kServiceLogNotOpened = 1;

// The process-wide settings of the log, set by initService and the service
// start before any thread runs (tests set them directly).
void setServiceLogFile(const std::string& path);
std::string serviceLogFile();
void setServiceEventSource(const std::string& serviceName);
void setServiceEventLog(bool on);  // the registry value EventLog
void setServiceDebug(int32_t on);  // the INI's debug switch
int32_t serviceDebug();

// One line in the layout of the service's own messages:
// "YYYY/MM/DD hh:mm:ss, <pid>, <tid>, <working set> B,  <text>" (two blanks).
// A text without a final line feed gets one and the layout of
// writeServiceLogUtf8. 0 written, 1 the file could not be opened.
int writeServiceLog(int level, std::string_view text);
// The same with one blank before the text: the layout of the lines of the
// web server and the remote-management agent.
int writeServiceLogUtf8(int level, std::string_view text);
// printf-style front end of writeServiceLog; a debug line (5) is dropped
// unless the debug switch is on.
int printServiceLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The event entry of one line: event id 1000, the level as its type, commas
// turned into semicolons. Nothing for the file-only and debug levels or while
// the event log is switched off.
void reportServiceEvent(int level, std::string_view text);

// At service start: a log larger than kServiceLogRotateBytes becomes
// "<log>.old" (replacing an older one) and the new log starts with the line
// "Rotation, ...". 0, or 1 when the log cannot be written.
[[nodiscard]] int rotateServiceLog();
// At service stop: the closing line "End, <service name>".
void closeServiceLog(std::string_view serviceName);
// The web server's trace writer: a forced text becomes one level-4 line;
// without force nothing is written.
void webServerDebugLog(std::string_view text, int force);

// The line as stored (CR LF line ends), for the writers and their tests.
std::string serviceLogLine(const std::tm& local, uint64_t pid, uint64_t tid, uint64_t workingSet,
                           std::string_view separator, std::string_view text);

}  // namespace vorn::service
