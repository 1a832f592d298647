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

// An exception was trapped in a catalogue's open, close, save or check: the
// catalogue handle functions and the verified open give it, and the INI read
// passes it on from the opening of fs.db and the vault databases.
constexpr int kResultCatalogueTrapped = 9;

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

// A file came back from its backup without its block list: the fatal flag
// is set, and the backup run ends with this result.
constexpr int kResultNoBlockList = -2;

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
// The INI file is missing or unreadable, and the reader was asked to keep
// quiet about it. readINI gives it, and so it is the exit code of an engine
// started without its INI file.
constexpr int kResultNoIni = -1;
// A value or a file was refused by its rule and nothing of it was applied: a
// crypto default, a crypto defaults file that is not private (the INI read
// then fails), and the key chain's encryption key, whose setting option
// exits with it.
constexpr int kResultRefused = -1;
// A file to be read could not be opened, or no file was named: the SQL
// shell's ".read" says "cannot open" for it; a selections read with no path
// gives it to the operation that asked for the read.
constexpr int kResultNotOpened = -1;
// A network location in a selection cannot be reached: the scan skips that
// selection and marks itself incomplete.
constexpr int kResultUnreachable = -1;
// The process named is not, or no longer, the one the caller meant to stop,
// and nothing was stopped. Stays in the scheduling service.
constexpr int kResultNoSuchProcess = -1;
// A stream's source or sink failed: zlib's Z_ERRNO, whose number the
// compression results keep. Fails the block or file being transformed.
constexpr int kResultStreamIo = -1;

// The result of several steps: the one so far when it is a failure, else
// this step's. Keeps the first failure; 0 only when every step gave 0.
[[nodiscard]] constexpr int firstFailure(int sofar, int next) { return sofar != 0 ? sofar : next; }

}  // namespace platform
