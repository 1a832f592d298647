// Where the runs report to the session status: the status writers of
// engine/control install these once at start-up; until then (and in tests
// that install their own) the reports go nowhere.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace vorn {

struct Settings;

struct RunStatusSink {
  // The session's stage (text, return code).
  std::function<int(Settings&, const std::string&, int)> sessionStage;
  // Keeps the session row fresh.
  std::function<int()> sessionTouch;
  // A permissions row (file name, file number, total files, unreadable so
  // far, force).
  std::function<int(Settings&, const std::string&, uint64_t, uint64_t, uint64_t, bool)> permissions;
};

void setRunStatusSink(RunStatusSink sink);
RunStatusSink runStatusSink();

}  // namespace vorn
