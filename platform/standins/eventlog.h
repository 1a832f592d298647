// The system event log: entries go to syslog(3) with the source name (the
// program's base name) as ident. When VORN_EVENTLOG_FILE names a file, each
// entry is appended to it as one line instead, so that tests can read them:
//   <source> TAB <type word> TAB <category> TAB <event id> TAB <text> LF
// Line ends inside the text become blanks there, so one entry stays one line.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Windows event types, the values callers pass.
enum EventType : uint16_t {
  kEventSuccess = 0,
  kEventError = 1,
  kEventWarning = 2,
  kEventInformation = 4,
  kEventAuditSuccess = 8,
  kEventAuditFailure = 16,
};

// "success", "error", "warning", "information", "audit-success",
// "audit-failure", or the number for any other value.
[[nodiscard]] std::string eventTypeWord(uint16_t type);

// Syslog needs no registered source, so there is nothing to install and the
// source can be used at once: always 0.
[[nodiscard]] uint32_t installEventSource(std::string_view name, uint32_t categoryCount);

// Writes one entry. Returns 0, or the Windows error when the redirect file
// cannot be written (syslog itself reports no failure).
[[nodiscard]] uint32_t reportEvent(std::string_view source, uint16_t type, uint16_t category, uint32_t eventId,
                     std::string_view text);

}  // namespace platform
