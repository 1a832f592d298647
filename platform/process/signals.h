// Stop requests that reach the engine as signals: SIGINT and SIGHUP ask the
// running job to stop (the console events), SIGTERM asks the whole process to
// close (what the scheduling service sends).
//
// The handlers only record: they count the signal, remember which kind came
// first, and store a value into one flag cell (the run's cancel flag) so that
// every polling loop sees the request at once. Everything else -- log lines,
// status rows, closing the catalogues -- is done by the main thread once the
// operation has wound down, never inside a handler.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>

namespace platform {

enum class StopSignal : int { kInterrupt = 0, kHangUp = 1, kTerminate = 2 };
constexpr int kStopSignalKinds = 3;

// Blocks SIGINT, SIGHUP and SIGTERM for the calling thread and the threads
// it starts afterwards. Each program's main calls it before anything else: a
// stop that comes before the handlers are in place is then held pending,
// not carried out by the default action (an end without a log line or a
// clean exit status), and it is taken like any later one once the handlers
// let it through or a thread collects it with sigtimedwait. False when the
// mask could not be changed.
[[nodiscard]] bool holdStopSignals();
// Unblocks the three for the calling thread; a pending one is delivered at
// once. For a program that goes on without handlers of its own.
[[nodiscard]] bool releaseStopSignals();

// Installs the handlers for SIGINT, SIGHUP and SIGTERM, then lets the three
// through the calling thread (a stop held since main started is handled
// now). Interrupted system calls are not restarted: a blocking call ends
// with EINTR, so a wait ends at a stop. False when one could not be
// installed; the others are then restored too, and the signals stay held.
[[nodiscard]] bool installStopSignalHandlers();
// Restores the dispositions found at installation. False when that failed.
[[nodiscard]] bool restoreStopSignalHandlers();

// The cell each handler stores into, with the value to store per kind (in
// StopSignal order); null: none. Values are stored even when the cell holds
// one already, so the last request's value stays.
void setStopSignalTarget(std::atomic<int32_t>* target, const std::array<int32_t, kStopSignalKinds>& values);

// How many signals of the kind arrived since the process started.
[[nodiscard]] uint32_t stopSignalCount(StopSignal kind);
// The kind of the first stop signal of the process, or -1 when none came.
[[nodiscard]] int firstStopSignal();

// Who sent the first signal of a kind: its process id (0 when none came, or
// the kernel sent it) and the value queued with it. A stop that the
// console's Stop asked for carries kStopFromConsole.
constexpr int kStopFromConsole = 1;
struct StopSignalSender {
  int pid = 0;
  int value = 0;
};
[[nodiscard]] StopSignalSender stopSignalSender(StopSignal kind);

// A descriptor that becomes readable once a stop signal has come after the
// handlers were installed (and stays so), for waits that poll it beside the
// descriptor they wait on; -1 when the handlers were never installed.
[[nodiscard]] int stopSignalWakeDescriptor();

}  // namespace platform
