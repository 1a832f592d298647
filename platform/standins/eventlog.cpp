/*
 * Writes one event entry either to syslog or, when the environment names a file, as a
 * tab-separated line of that file. The variable is read at each report, so a change takes effect
 * with the next entry. Both ways flatten the text to one line, but only the file keeps the
 * category and event id; syslog gets the type as a priority.
 */
#include "platform/standins/eventlog.h"

#include <syslog.h>

#include <cstdlib>
#include <mutex>

#include "platform/fs/file_append.h"

namespace platform {

namespace {

int syslogPriority(uint16_t type) {
  switch (type) {
    case kEventError:
    case kEventAuditFailure: return LOG_ERR;
    case kEventWarning: return LOG_WARNING;
    case kEventSuccess:
    case kEventAuditSuccess: return LOG_NOTICE;
    // kEventInformation and unknown values both end here.
    default: return LOG_INFO;
  }
}

std::string oneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

uint32_t appendEntryLine(const std::string& file, std::string_view source, uint16_t type, uint16_t category,
                         uint32_t eventId, std::string_view text) {
  std::string line(source);
  line += '\t' + eventTypeWord(type) + '\t' + std::to_string(category) + '\t' + std::to_string(eventId) + '\t';
  line += oneLine(text);
  line += '\n';
  return appendToFile(file, line, 0600);
}

void sendToSyslog(std::string_view source, uint16_t type, std::string_view text) {
  // openlog keeps the ident pointer, so the text must outlive every call.
  static std::mutex lock;
  static std::string ident;
  // Held through the syslog call as well, so that no other thread can change ident between openlog
  // and the message that relies on it.
  std::lock_guard<std::mutex> g(lock);
  if (ident != source) {
    ident = std::string(source);
    ::openlog(ident.c_str(), LOG_PID, LOG_USER);
  }
  ::syslog(syslogPriority(type), "%s", oneLine(text).c_str());
}

}  // namespace

std::string eventTypeWord(uint16_t type) {
  switch (type) {
    case kEventSuccess: return "success";
    case kEventError: return "error";
    case kEventWarning: return "warning";
    case kEventInformation: return "information";
    case kEventAuditSuccess: return "audit-success";
    case kEventAuditFailure: return "audit-failure";
    default: return std::to_string(type);
  }
}

uint32_t installEventSource(std::string_view name, uint32_t categoryCount) {
  (void)name;
  (void)categoryCount;
  return 0;
}

uint32_t reportEvent(std::string_view source, uint16_t type, uint16_t category, uint32_t eventId,
                     std::string_view text) {
  const char* file = std::getenv("VORN_EVENTLOG_FILE");
  // A variable set to an empty text counts as unset.
  if (file && *file) return appendEntryLine(file, source, type, category, eventId, text);
  sendToSyslog(source, type, text);
  return 0;
}

}  // namespace platform
