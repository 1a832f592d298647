// The process exit status of a result code. An exit status is one byte, and
// the engine's codes reach far beyond it (717, 911, -123, 2202...): cut to a
// byte, 911 would read as 143, which a shell reports as "killed by SIGTERM",
// and -707 as 61, which is also a count of failed files. So each code is
// given a status of its own:
//
//   code                                  status
//   0 ... 124                             the same number (counts of failed
//                                         items, 1, 87, 120, ...)
//   any other code of 125 or above        125
//   717   closed (SIGTERM)                200
//   765   killed by the service           201
//   911   fatal error                     202
//   1223  cancelled                       203
//   2202  wrong master password           204
//   -1    start-up or handler failed      210
//   -55   another engine runs             211
//   -123  interrupted (SIGINT, SIGHUP)    212
//   -707  exception caught                213
//   -3489 argument not valid text         214
//   the start-up's own codes              216 to 234, one each (below)
//   any other code below 0                215
//   253, 254  the search's own codes      the same number
//
// The start-up's codes: the settings read (-7 no organization, -9, -11 to
// -19 the catalogues and the crypto defaults, -715 a trap, -800 the logs or
// cache folder) and the key chain (-50 to -54, -56), so that the service can
// name what stopped a run before it began.
//
// 126 to 159 stay unused: shells give 126 and 127 their own meaning, and
// 128 + n is how a shell shows a process ended by signal n. The full code is
// in the session log and status.db; resultOfExitStatus gives it back for
// every status above but 125 and 215.
//
// Header-only so that the test stand-ins of the engine exit as it does.
#pragma once

#include "platform/result_codes.h"

namespace platform {

struct ExitStatusOfCode {
  int code;
  int status;
};

inline constexpr ExitStatusOfCode kExitStatusOfCode[] = {
    {code(Result::Closed), 200},       {code(Result::Killed), 201},
    {code(Result::Fatal), 202},        {code(Result::Cancelled), 203},
    {2202, 204},                       {code(Result::Failed), 210},
    {code(Result::StartBlocked), 211}, {code(Result::Interrupted), 212},
    {code(Result::Exception), 213},
    {-3489, 214},              {253, 253},                {254, 254},
    {-7, 216},                 {-9, 217},                 {-11, 218},
    {-12, 219},                {-13, 220},                {-14, 221},
    {-15, 222},                {-16, 223},                {-17, 224},
    {-18, 225},                {-19, 226},                {-715, 227},
    {-800, 228},               {-50, 229},                {-51, 230},
    {-52, 231},                {-53, 232},                {-54, 233},
    {-56, 234},
};

// The largest code that is its own exit status.
inline constexpr int kLargestPlainCode = 124;
// The statuses of the codes the table does not name.
inline constexpr int kExitStatusOtherHighCode = 125;
inline constexpr int kExitStatusOtherNegativeCode = 215;

constexpr int exitStatusOfResult(int code) {
  if (code >= 0 && code <= kLargestPlainCode) return code;
  for (const ExitStatusOfCode& e : kExitStatusOfCode)
    if (e.code == code) return e.status;
  return code < 0 ? kExitStatusOtherNegativeCode : kExitStatusOtherHighCode;
}

// The code behind an exit status; false for 125 and 215, which stand for
// many codes (and for the unused statuses), code then unchanged.
[[nodiscard]] constexpr bool resultOfExitStatus(int status, int& code) {
  if (status >= 0 && status <= kLargestPlainCode) {
    code = status;
    return true;
  }
  for (const ExitStatusOfCode& e : kExitStatusOfCode)
    if (e.status == status) {
      code = e.code;
      return true;
    }
  return false;
}

}  // namespace platform
