// The session's status in status.db. Every run of the engine is one session:
// one Session row, opened by status_session_start, whose stage, error count,
// return code and date the writers below keep current. Each change is one
// status text, executed on status.db (values bound), posted to the web
// portal as the status record, and mirrored to every winsvc vault as SQL
// text (status_dispatch). One lock serialises the writers; they may be called
// from any thread, but never while it holds a catalogue handle's lock (the
// order is in status_context.h). Each run has its own status state, reached
// through its run state (status_context.h); once status_session_start has
// opened the session, that state holds the run's settings record, and the
// writers given the run state alone write, post and mirror through it.
//
// Results: 0 success, -1 a failure (already logged), unless a writer says
// otherwise. A writer called while no session is open writes nothing and
// returns 0 (status_session_start excepted).
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "engine/control/session/session_identity.h"
#include "engine/control/status/status_statement.h"
#include "engine/foundation/config/settings.h"
#include "platform/result_codes.h"

namespace vorn {

// Return codes of the status rows besides platform::Result::Fatal (a fatal
// error or an unreachable critical folder) and Result::Interrupted.
constexpr int kRetNoSelections = -124;    // the selections file is missing
constexpr int kRetCancelledStage = -999;  // a stage written while the cancel flag is set
// A row writer's dispatch failed (logged there); the rows' headers say which
// writers give it.
constexpr int kRetDispatchFailed = -2;


// The id of a new session: stringToID64 (exact case) of
// "<UTC FILETIME>","<base>","<organization>","<account>","<domain>\<computer>","<OS>","<version>","<log file name>".
uint64_t status_session_id(const SettingsConfig& config);

// Executes the text on status.db (a failure is logged at level -3, not
// returned), posts the status record when remote status is on, post is set
// and the record's send flag is set (then clears it), and mirrors the text to
// every winsvc slot when remote status is on and mirror is set: the mirror
// statements go out once the status lock is released (synchronous: on the
// releasing thread, else on the winsvc pool), so no writer waits on a server
// while holding it, and their failures are logged, not returned. 0. The
// caller holds the status lock.
int status_dispatch(Settings& settings, const StatusText& text, bool post, bool force, bool mirror,
                    bool synchronous);

// Opens the session (Session row inserted). Must come before every other
// writer; one session per run.
[[nodiscard]] int status_session_start(Settings& settings, const std::string& operation, const std::string& stage);
// Writes the stage (and the error count and retcode) when the stage text or
// the counts changed or retcode is not 0; otherwise, and whenever the cancel
// flag is set, only touches the session.
[[nodiscard]] int status_session_stage(const RunState& run, const std::string& stage, int retcode);
// Refreshes Session.date at most once a minute.
[[nodiscard]] int status_session_touch(const RunState& run);
// The stage to status.db only (no post, no mirror).
[[nodiscard]] int status_session_near_final(const RunState& run, const std::string& stage, int retcode);
// The final stage: errors = |retcode| when retcode is negative or above the
// error count, else the error count; waits for the portal posts, then posts
// and mirrors at once.
[[nodiscard]] int status_session_final(const RunState& run, const std::string& stage, int retcode);
// The end of a run that failed before it wrote a final stage or a stage with
// a code of its own (a fatal error before its job end): "ended (with fatal
// error)" ("interrupted" for Result::Interrupted) with the run's result, as
// the final stage does but whatever the cancel flag says. Nothing for a
// result of 0 or a row that already holds its end.
[[nodiscard]] int status_session_end_unwritten(const RunState& run, int result);
// The stage "retention", at most once every ten seconds.
[[nodiscard]] int status_retention(const RunState& run);

// Records an interrupted run's stage with retcode -123 although the cancel
// flag is set. Only for the interrupt handling on the main thread, once the
// operation's workers have ended.
[[nodiscard]] int status_session_interrupted(Settings& settings, const std::string& stage);

// Commits the rows written to status.db so far (commitGroup); rows lost
// with their group are an Error of the run (reportLostStatusRows). The
// commit's result. Takes the status lock.
[[nodiscard]] int commitStatusRows(const RunState& run, DBHandle& statusDB);

// Is a session open (status_session_start done and not released)?
bool status_session_open(const RunState& run);
// Forgets the settings record (its databases are about to be closed): later
// writers write nothing.
void status_session_release(const RunState& run);

// The session's error and warning counts (Message levels 1, 2, 8 and 3).
uint64_t status_error_count(const RunState& run);
uint64_t status_warning_count(const RunState& run);
// The job end makes a failed job show at least one error.
void status_set_error_count(const RunState& run, uint64_t errors);
// Adds errors the session's rows did not count (the Error lines without a
// row), in one step with the writers' own counting.
void status_add_error_count(const RunState& run, uint64_t errors);

}  // namespace vorn
