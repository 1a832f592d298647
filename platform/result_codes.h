// The result codes that cross the engine: what an operation returns to its
// caller, what a run records in its status rows and what the process exits
// with. Each value has one name, here; a module that keeps its own name for
// one of them defines it as the name below, never as the number again.
//
// Windows error numbers (2 file not found, 5 access denied, 50 not
// supported, 87 invalid parameter, ...) are in errors.h; the values below
// are the ones the engine gives a meaning of its own, or Windows numbers it
// uses beyond the mapping of errno.
//
// A result is a code, never a quantity: two failures are never added (their
// sum could be a third code, or 0). Where several steps can fail, the first
// failure is kept (firstFailure).
#pragma once

namespace platform {

// ERROR_CALL_NOT_IMPLEMENTED: the operation is not available in this build
// and nothing was done ("120 Operation ... is not available in this build").
constexpr int kResultNotBuilt = 120;

// ERROR_CANCELLED: the cancel or fatal flag stopped the work before its end.
constexpr int kResultCancelled = 1223;

// An unexpected exception was caught; also the exit code of an engine that
// trapped one.
constexpr int kResultException = -707;

// Exit codes and status-row codes of a run.
// Another engine runs from the same program folder.
constexpr int kResultOtherEngine = -55;
// The run was interrupted by a console interrupt (SIGINT, SIGHUP).
constexpr int kResultInterrupted = -123;
// The engine was asked to close (SIGTERM, the close request): the
// catalogues were saved.
constexpr int kResultClosed = 717;
// The code the scheduling service records for an engine it had to kill.
constexpr int kResultKilled = 765;
// A fatal error, or a critical folder could not be reached.
constexpr int kResultFatal = 911;

// Values that share a number with one above but mean something else. Each
// keeps its number because it already shows outside the function that gives
// it; the comment says where.
// The key chain file could not be read whole (one of the key chain's results
// -50 to -56). Reaches the INI read's callers, and so the engine's exit code,
// where it cannot be told from kResultOtherEngine.
constexpr int kResultKeyChainReadFailed = -55;

// A step failed and its log line says why; the caller only tells 0 from a
// failure. Stays in the process.
constexpr int kResultFailed = -1;
// Memory for a table or buffer could not be had (the block table of a
// backup, a transform's buffers, a vault listing's room). Ends a backup run
// and so shows in its status rows and exit code.
constexpr int kResultNoMemory = -1;
// A program could not be started: not found, not executable, no pipe. Stays
// in the process that tried to start it.
constexpr int kResultNotStarted = -1;
// No vault in use holds the version a restore asked for: the restore of that
// file fails.
constexpr int kResultNoVault = -1;

// The result of several steps: the one so far when it is a failure, else
// this step's. Keeps the first failure; 0 only when every step gave 0.
[[nodiscard]] constexpr int firstFailure(int sofar, int next) { return sofar != 0 ? sofar : next; }

}  // namespace platform
