// The end of every job that moves data or checks vaults, and the console
// protocol that the scheduling service reads.
//
// The engine's standard output is that protocol: result lines begin with the
// operation's number and a blank ("0 Storage vault synchronization complete.
// ..."), the job end may print "return code is %d", and log lines of levels
// 1, 8 and 9 are echoed between them. The process exit code is the
// operation's result:
//   0      success
//   1      a backup found no usable vault
//   -1     the start-up or the operation's handler failed
//   -55    another engine runs from the same program folder
//   87     no operation matches the arguments (the usage text was printed)
//   120    the operation is not available in this build (nothing was done)
//   -123   interrupted by SIGINT or SIGHUP
//   717    closed by SIGTERM
//   765    the code the scheduling service gives an engine it had to kill
//   911    fatal error or unreachable critical folder
//   -707   an exception was caught
//   2202   wrong master password
//   -3489  an argument is not valid text
// The parent sees it as the exit status that platform/exit_status.h gives
// it (717 as 200, 911 as 202, -123 as 212, ...).
#pragma once
#include <cstdint>
#include <string>

#include "engine/foundation/config/settings.h"
#include "platform/errors.h"
#include "platform/result_codes.h"

namespace vorn {

// Exit codes of the engine besides those in platform/result_codes.h.
constexpr int kExitUsage = platform::kErrorInvalidParameter;

// The code of a job that ends with a count of errors: the count, held below
// the engine's own codes (717 closed, 765 killed, 911 fatal, 2202 wrong
// password), so that a run with that many failed files never reads as one of
// them. The session's error count keeps the whole number.
constexpr int kMaxCountCode = 700;
int jobCodeOfCount(uint64_t count);

// The outcome texts of the stages and the event log.
std::string jobOutcomeText(const RunState& run, int finalCode);

// Ends the job: turns code (already non-negative) into the final code -- 911
// when the fatal flag is set; the session's error count when code is 0 and
// errors were counted; and a non-zero code makes the error count at least 1
// -- records the closing stages, writes the event-log entry of a backup or
// restore job, prints "return code is %d" when asked, archives settings and
// meta data (the catalogue too with archiveCatalogue), sends the e-mail report
// and final archives unless printing, copies status.db to every vault in use,
// and writes the final stage. Returns the final code.
[[nodiscard]] int finish_job(Settings& settings, int code, bool printReturnCode, bool archiveCatalogue);

}  // namespace vorn
