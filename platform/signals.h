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

// Installs the handlers for SIGINT, SIGHUP and SIGTERM. Interrupted system
// calls are not restarted: a blocking call ends with EINTR, so a wait ends
// at a stop. False when one could not be installed; the others are then
// restored too.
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

// A descriptor that becomes readable once a stop signal has come after the
// handlers were installed (and stays so), for waits that poll it beside the
// descriptor they wait on; -1 when the handlers were never installed.
[[nodiscard]] int stopSignalWakeDescriptor();

}  // namespace platform
