// Exchange files that the snapshot took through the Exchange writer: each is
// copied into the cache, given the current time as its modification time
// (so every run stores a new version), and, for a database (".edb") or a
// transaction log ("E00.log", not "E00tmp.log"), checked with the database
// check tool before the backup reads the copy in its place.
//
// The check tool is the command named by INI EDBtool ("eseutil" on PATH when
// unset), run with an argument vector: "/k <file>" for a log, "/k <file> /i"
// for a database. Its exit code is its verdict.
#pragma once
#include <cstdint>
#include <string>

#include "platform/result_codes.h"
#include "engine/foundation/config/settings.h"

namespace vorn {

// The results of prepareExchangeFile besides 0 and the cache's own error.
constexpr int kExchangeCheckFailed = -2;
constexpr int kExchangeCopyFailed = -3;
constexpr int kExchangeLocked = -4;

// Copies source into a new "ese" file of the cache and checks it; out is the
// copy's path. 0; kExchangeCheckFailed (the copy is removed); the copy's
// Windows error... as kExchangeCopyFailed, or kExchangeLocked when the
// source was locked (a sharing or lock violation): a locked file is a failed
// file, never an empty stand-in; the error of GetTempInCache; or
// platform::Result::Exception. Every failure but a plain copy failure sets the Exchange
// error flag; a checked (or, with INI skipEDBValidation, copied) database or
// log sets the backed-up flag.
[[nodiscard]] int prepareExchangeFile(Settings& settings, std::string& out, const std::string& source);

// The backup's step for a file of the catalogue's Exchange writer (vssID):
// readPath becomes the checked cache copy. 0 (also for any other file, whose
// readPath stays), or the failure of prepareExchangeFile: the file fails and
// the Exchange error flag is set.
[[nodiscard]] int exchangeReadPath(Settings& settings, int64_t vssID, std::string& readPath);

// Runs the check tool on the file: its exit code (0 good), -1 when it could
// not be run or gave no verdict, -707 when an exception was trapped; 0
// without running for a database while INI skipEDBValidation is set. The
// tool's output goes to output.
[[nodiscard]] int validateEDBFile(Settings& settings, const std::string& path, bool database, std::string& output);

// The run's flags that the end of the snapshot tells the Exchange writer: an
// Exchange file failed; an Exchange database or log was backed up.
bool exchangeError(const RunState& run);
void setExchangeError(RunState& run);
bool exchangeBackedUp(const RunState& run);

}  // namespace vorn
