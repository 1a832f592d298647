// The result codes that cross the engine: what an operation returns to its
// caller, what a run records in its status rows and what the process exits
// with. Each number has one name, here, as an enumerator of Result; a module
// that keeps its own name for one of them defines it from the enumerator,
// never as the number again. Status rows, exit statuses and logs store the
// plain int, which code() gives.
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

enum class Result : int {
  Ok = 0,

  // A step failed and its log line says why; most callers only tell 0 from
  // a failure. Where it shows:
  //  - a step of the process, its log line giving the reason (stays in the
  //    process);
  //  - memory for a table or buffer could not be had (the block table of a
  //    backup, a transform's buffers, a vault listing's room): ends a backup
  //    run and so shows in its status rows and exit code;
  //  - a program could not be started: not found, not executable, no pipe
  //    (stays in the process that tried to start it);
  //  - no vault in use holds the version a restore asked for: the restore of
  //    that file fails;
  //  - the INI file is missing or unreadable and the reader was asked to keep
  //    quiet about it: readINI gives it, and so it is the exit code of an
  //    engine started without its INI file;
  //  - a value or a file was refused by its rule and nothing of it was
  //    applied: a crypto default, a crypto defaults file that is not private
  //    (the INI read then fails), and the key chain's encryption key, whose
  //    setting option exits with it;
  //  - a file to be read could not be opened, or no file was named: the SQL
  //    shell's ".read" says "cannot open" for it; a selections read with no
  //    path gives it to the operation that asked for the read;
  //  - a network location in a selection cannot be reached: the scan skips
  //    that selection and marks itself incomplete;
  //  - the process named is not, or no longer, the one the caller meant to
  //    stop, and nothing was stopped (stays in the scheduling service);
  //  - a stream's source or sink failed: zlib's Z_ERRNO, whose number the
  //    compression results keep; fails the block or file being transformed.
  Failed = -1,

  // A file came back from its backup without its block list: the fatal flag
  // is set, and the backup run ends with this result.
  NoBlockList = -2,

  // The run could not begin. Where it shows:
  //  - another engine runs from the same program folder (the start-up's exit
  //    code);
  //  - the key chain file could not be read whole (one of the key chain's
  //    results -50 to -56): reaches the INI read's callers, and so the
  //    engine's exit code, where it cannot be told from the one above.
  StartBlocked = -55,

  // The run was interrupted by a console interrupt (SIGINT, SIGHUP).
  Interrupted = -123,

  // An unexpected exception was caught; also the exit code of an engine that
  // trapped one.
  Exception = -707,

  // An exception was trapped in a catalogue's open, close, save or check: the
  // catalogue handle functions and the verified open give it, and the INI read
  // passes it on from the opening of fs.db and the vault databases.
  CatalogueTrapped = 9,

  // ERROR_CALL_NOT_IMPLEMENTED: the operation is not available in this build
  // and nothing was done ("120 Operation ... is not available in this build").
  NotBuilt = 120,

  // The engine was asked to close (SIGTERM, the close request): the
  // catalogues were saved.
  Closed = 717,

  // The code the scheduling service records for an engine it had to kill.
  Killed = 765,

  // A fatal error, or a critical folder could not be reached.
  Fatal = 911,

  // ERROR_CANCELLED: the cancel or fatal flag stopped the work before its end.
  Cancelled = 1223,
};

// The number a status row, an exit status or a log line stores for r.
[[nodiscard]] constexpr int code(Result r) { return static_cast<int>(r); }

// The result of several steps: the one so far when it is a failure, else
// this step's. Keeps the first failure; 0 only when every step gave 0.
[[nodiscard]] constexpr int firstFailure(int sofar, int next) { return sofar != 0 ? sofar : next; }

}  // namespace platform
