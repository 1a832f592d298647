// A running engine notes its session in the program's value store from the
// session's start to its end: one still noted when no engine runs is the
// session of a run that never reached its end (killed, or its computer
// stopped). The next engine run marks it so in status.db; the scheduling
// service marks a run it had to kill at once, in the same way.
#pragma once
#include <string>

namespace vorn {

// The key and value name of the note; the value is the session id as text.
inline std::string unendedSessionKey(const std::string& baseName) { return "SOFTWARE\\" + baseName + "\\Status"; }
constexpr const char* kUnendedSessionValue = "Session without its end";

// How status.db records such a run: this stage, the code of a killed run,
// and at least one error. Bound: the stage, the code, the session id.
constexpr const char* kUnendedStage = "ended without its end (killed?)";
constexpr const char* kMarkUnendedSessionSql =
    "UPDATE Session SET stage=?,errors=max(ifnull(errors,0),1),retcode=? WHERE sessionID=?;";

}  // namespace vorn
