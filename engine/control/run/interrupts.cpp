#include "platform/result_codes.h"
#include "engine/control/run/interrupts.h"

#include <array>
#include <cstdio>

#include "engine/control/run/job_end.h"
#include "engine/control/portal/portal.h"
#include "engine/control/run/run_flags.h"
#include "engine/control/status/status_session.h"
#include "engine/foundation/system/child_process.h"
#include "engine/foundation/log/logger.h"
#include "platform/errors.h"
#include "platform/standins/eventlog.h"
#include "platform/process/processes.h"
#include "platform/process/signals.h"

namespace vorn {

namespace {

using platform::StopSignal;

// The window message number of a close request, for the debug line.
constexpr int kCloseMessage = 16;

constexpr std::array<int32_t, platform::kStopSignalKinds> kFlagValues = {kCtrlCEvent, kCtrlLogoffEvent, 1};

// What the signal handlers note -- the counts, the kind that came first,
// the flag cell they raise -- stays in the platform's lock-free globals
// (signals.h): a handler can safely reach nothing else. What the main thread
// has recorded of it, and the shutdown the engine asked for, live in the run
// state (consoleRecorded, closeRecorded, shutdownInitiated).

struct EventTexts {
  const char* logLine;  // Interrupt level; null: none
  const char* stage;    // the session's stage; null: none
  const char* event;    // event-log text without a stage; null: none
};

EventTexts textsOf(int32_t event) {
  switch (event) {
    case kCtrlCEvent:
      return {"received CTRL_C_EVENT interrupt from Microsoft Windows", "completed (Interrupted - CTRL_BREAK_EVENT)",
              nullptr};
    case kCtrlBreakEvent:
      return {"received CTRL_BREAK_EVENT interrupt from Microsoft Windows",
              "completed (Interrupted - CTRL_BREAK_EVENT)", nullptr};
    case kCtrlCloseEvent:
      return {nullptr, nullptr, nullptr};
    case kCtrlLogoffEvent:
      return {"received CTRL_LOGOFF_EVENT interrupt from Microsoft Windows", "completed (Interrupted - logoff)",
              nullptr};
    case kCtrlShutdownEvent:
      return {"received CTRL_SHUTDOWN_EVENT interrupt from Microsoft Windows", nullptr,
              "completed (Interrupted - CTRL_SHUTDOWN_EVENT)"};
    default:
      return {"received unexpected system interrupt from Microsoft Windows", nullptr,
              "completed (Interrupted - unexpected)"};
  }
}

void reportInterruptEvent(const Settings& settings, const char* text) {
  const uint16_t category = settings.run.jobEventCategory.load();
  if (category != 5 && category != 6) return;
  reportEventText(settings.config.baseName, text, category == 5 ? 2 : 4, platform::kEventError);
}

// The session's part of an interruption: its stage with -123, the event-log
// entry and the legacy portal's last record.
void recordInterruptedSession(Settings& settings, const char* stage) {
  if (!status_session_open(settings.run)) return;
  (void)status_session_interrupted(settings, stage);  // a failure is logged there
  reportInterruptEvent(settings, stage);
  legacy_portal_final(settings);
}

int32_t consoleEventOf(StopSignal kind) { return kind == StopSignal::kHangUp ? kCtrlLogoffEvent : kCtrlCEvent; }

// The console event to record: the kind of the first console signal.
bool pendingConsoleEvent(int32_t& event) {
  const int first = platform::firstStopSignal();
  if (first == static_cast<int>(StopSignal::kInterrupt) || first == static_cast<int>(StopSignal::kHangUp)) {
    event = consoleEventOf(static_cast<StopSignal>(first));
    return true;
  }
  if (platform::stopSignalCount(StopSignal::kInterrupt) > 0) {
    event = kCtrlCEvent;
    return true;
  }
  if (platform::stopSignalCount(StopSignal::kHangUp) > 0) {
    event = kCtrlLogoffEvent;
    return true;
  }
  return false;
}

}  // namespace

bool installInterruptHandlers(RunState& run) {
  platform::setStopSignalTarget(&run.cancelFlag, kFlagValues);
  return platform::installStopSignalHandlers();
}

bool removeInterruptHandlers() {
  platform::setStopSignalTarget(nullptr, kFlagValues);
  return platform::restoreStopSignalHandlers();
}

void reapplyInterrupts(RunState& run) {
  const int first = platform::firstStopSignal();
  if (first >= 0 && run.cancelFlag.load() == 0) run.cancelFlag.store(kFlagValues[static_cast<size_t>(first)]);
}

bool interruptRequested() { return platform::firstStopSignal() >= 0; }

bool closeRequested() { return platform::stopSignalCount(StopSignal::kTerminate) > 0; }

void console_ctrl_handler(Settings& settings, int32_t event, bool firstInterrupt) {
  if (event == kCtrlShutdownEvent && settings.run.shutdownInitiated) firstInterrupt = false;
  if (firstInterrupt) {
    const EventTexts texts = textsOf(event);
    if (texts.logLine) logMessage(nullptr, kLogInterrupt, "%s", texts.logLine);
    if (texts.stage) recordInterruptedSession(settings, texts.stage);
    if (texts.event) reportInterruptEvent(settings, texts.event);
    logMessage(nullptr, kLogFatal, "aborting due to previous Windows System interrupt");
  }
  settings.run.cancelFlag.store(event);
}

// The line that says who asked the run to close: the console's Stop, or the
// process that sent SIGTERM (a service stop, its hang watchdog, a shutdown,
// a person with kill).
std::string closeRequestText() {
  const platform::StopSignalSender sender = platform::stopSignalSender(StopSignal::kTerminate);
  if (sender.value == platform::kStopFromConsole) return "Manually stopped from GUI";
  if (sender.pid <= 0) return "Stopped by a termination signal (SIGTERM)";
  std::string program = platform::processExecutable(sender.pid);
  if (program.empty()) program = "a process that has ended";
  return "Stopped by a termination signal (SIGTERM) from process " + std::to_string(sender.pid) + " [" + program +
         "]";
}

void ui_window_close(Settings& settings) {
  logMessage(nullptr, -kLogDebug, "received %d INTERRUPT MSDN: %d from Microsoft Windows", kCloseMessage,
             static_cast<int>(platform::getLastError()));
  const bool fromConsole =
      platform::stopSignalSender(StopSignal::kTerminate).value == platform::kStopFromConsole;
  logMessage(nullptr, kLogInterrupt, "%s", closeRequestText().c_str());
  recordInterruptedSession(settings, fromConsole ? "completed (Interrupted - stopped by user)"
                                                 : "completed (Interrupted - stop request)");
  settings.run.cancelFlag.store(1);
}

int shutdown_computer(Settings& settings, bool reboot) {
  platform::setLastError(0);
  settings.run.shutdownInitiated = true;
  int rc = runSystem32Command(settings, {"shutdown", reboot ? "-r" : "-h", "+1"}, 60);
  if (rc == 0) {
    std::printf("Halting..., MSDN: %ld\n", static_cast<long>(platform::getLastError()));
    return 1;
  }
  std::printf("Shutdown error 3, MSDN: %ld\n", static_cast<long>(rc));
  return 0;
}

int recordInterrupts(Settings& settings) {
  int32_t event = 0;
  RunState& run = settings.run;
  if (!run.consoleRecorded && pendingConsoleEvent(event)) {
    run.consoleRecorded = true;
    console_ctrl_handler(settings, event, true);
  }
  if (!run.closeRecorded && closeRequested()) {
    run.closeRecorded = true;
    ui_window_close(settings);
  }
  if (run.closeRecorded) return platform::code(platform::Result::Closed);
  return run.consoleRecorded ? platform::code(platform::Result::Interrupted) : 0;
}

}  // namespace vorn
