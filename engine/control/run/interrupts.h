// Interrupts of a run. SIGINT and SIGHUP are the console's stop events:
// SIGINT a CTRL_C, SIGHUP (the terminal went away) a LOGOFF. SIGTERM is the
// close request with which the scheduling service stops an engine.
//
// A signal handler only records the request and raises the run's cancel flag
// (SIGINT 1, SIGHUP 4, SIGTERM 1), so every polling loop winds down. The main
// thread records the interruption once the operation has returned and its
// workers have ended -- the log lines, the interrupted stage with -123, the
// event-log entry -- and only then closes the catalogues (freeINI), so no
// thread ever works on a released record. A close request ends the process
// with 717, an interrupt with -123.
#pragma once
#include <cstdint>

#include "engine/foundation/config/settings.h"

namespace vorn {

// The console event codes, the values the cancel flag takes.
enum ConsoleEvent : int32_t {
  kCtrlCEvent = 1,
  kCtrlBreakEvent = 2,
  kCtrlCloseEvent = 3,
  kCtrlLogoffEvent = 4,
  kCtrlShutdownEvent = 5,
  kCtrlOtherEvent = 6,
};

// Installs the signal handlers and points them at the record's cancel flag.
// False when a handler could not be installed.
[[nodiscard]] bool installInterruptHandlers(RunState& run);
// Restores the signal dispositions. False when that failed.
[[nodiscard]] bool removeInterruptHandlers();

// Raises the cancel flag again for a request that came before the record was
// (re)filled: reading the settings starts the record afresh.
void reapplyInterrupts(RunState& run);

// Has a stop request of any kind arrived? Has a close request (SIGTERM)?
bool interruptRequested();
bool closeRequested();

// Records, on the main thread after the operation's workers ended, the
// requests that arrived and were not recorded yet: console_ctrl_handler for
// the first console event, ui_window_close for a close request. Returns the
// exit code they impose: 717 after a close request, -123 after a console
// event, 0 when none arrived.
[[nodiscard]] int recordInterrupts(Settings& settings);

// The handling of one console event: on the first interrupt the log line and,
// with a session open, the interrupted stage with -123 and the event-log
// entry; the Fatal Error line "aborting due to previous Windows System
// interrupt" when the flag was still clear; then the cancel flag takes the
// event's code.
void console_ctrl_handler(Settings& settings, int32_t event, bool firstInterrupt);
// The close request: "Manually stopped from GUI" and, with a session open,
// the stage "completed (Interrupted - stopped by user)" with -123.
void ui_window_close(Settings& settings);

// Asks the system to restart (reboot) or power off the computer in one
// minute, as INI shutdown asks at the end of a backup. 1 when the request was
// accepted ("Halting..., MSDN: %ld"), 0 otherwise ("Shutdown error 3, MSDN:
// %ld"). A console event that follows is then neither logged nor reported.
[[nodiscard]] int shutdown_computer(Settings& settings, bool reboot);

}  // namespace vorn
