// Message rows and the other progress rows of the session that the start-up
// writes. The remaining progress writers (backup, restore, scan, selections,
// storage, sync, imaging, permissions) belong to the runs that own that work.
#pragma once
#include <cstdint>
#include <string>

#include "engine/foundation/config/settings.h"

namespace vorn {

// The most Message rows a session stores; the next one says so and none
// follow.
constexpr int kMaxStoredMessages = 32;
constexpr const char* kMessagesCappedText =
    "32 errors reached, please see corresponding logfile for additional errors";

// Counts one logged message of level 1 (Fatal Error), 2 (Error), 8
// (Interrupt) as an error of the session and 3 (Warning) as a warning, and
// stores it as a Message row (type the level's label, the text without ' and
// ", the file name, the Windows error). An Interrupt also sets the session's
// stage "interrupted" with retcode -999. Other levels are ignored. Without an
// open session every Fatal Error or Error goes to standard error as the line
// "<label>: <message>" (the message as logged, never SQL), and no row is
// stored. Called from any thread, whatever locks it holds: it never waits
// for the status lock (status_context.h), and a message logged while a
// writer holds it is written by that writer before it lets go. Always 0:
// nothing here can fail, and the int is the message sink's (logger.h), so
// the result is not marked [[nodiscard]].
int status_message(const RunState& run, int level, const std::string& message, const std::string& fileName,
                   int64_t msdn);

// The logger's sink: status_message for every level it forwards, into the
// status of the run whose record is given.
void installStatusMessageSink(const RunState& run);

// The Throughput row: the measured rates of the local vault and slots 1 to 7.
// 0, or kRetDispatchFailed when the dispatch failed.
[[nodiscard]] int status_throughput(Settings& settings);

}  // namespace vorn
