/*
 * Replaces the path the backup is about to read with a checked cache copy when the file belongs to
 * the Exchange writer. exchangeReadPath asks the catalogue, then prepareExchangeFile copies the
 * source into the cache, sets the copy's time and, for a database or log, has validateEDBFile run
 * the check tool on that copy. The new path goes back only after copy and check succeed, so a
 * failure leaves the caller's path as it was. Two run-wide flags, exchangeError and
 * exchangeBackedUp, gather the outcome over many files; the code here sets them and never clears
 * them.
 */
#include "engine/selection/sources/exchange_source.h"

#include <atomic>
#include <ctime>

#include "engine/foundation/catalogue/fs_db_lookups.h"
#include "engine/foundation/config/cache_temp.h"
#include "engine/foundation/log/caught_exception.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/own_files.h"
#include "engine/foundation/text/text.h"
#include "engine/selection/model/selection_text.h"
#include "engine/selection/sources/source_tools.h"
#include "platform/errors.h"
#include "platform/fs/file_copy.h"
#include "platform/fs/file_restore.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

// One byte below 1 MiB (1,048,576 - 1), the output limit for one check, in place of the 32,767
// default of SourceToolRun.
constexpr size_t kCheckOutputLimit = 1048575;

enum class ExchangeKind { kDatabase, kLog, kOther };

bool endsWithNoCase(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && iequalsAscii(text.substr(text.size() - tail.size()), tail);
}

// Classifies by the text from the last dot on, in any case. "/db/E00.log" is a log, while
// "/db/E00tmp.log" fails the tail test and becomes kOther, which is copied but not checked. The
// test dot >= 4 counts the characters of the whole path, folders included. A path without a dot,
// or whose last dot lies in a folder name, is kOther too.
ExchangeKind kindOf(const std::string& path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos) return ExchangeKind::kOther;
  const std::string_view ext = std::string_view(path).substr(dot);
  if (iequalsAscii(ext, ".edb")) return ExchangeKind::kDatabase;
  if (iequalsAscii(ext, ".log") && dot >= 4 && !endsWithNoCase(path, "tmp.log")) return ExchangeKind::kLog;
  return ExchangeKind::kOther;
}

void touchCopy(const std::string& copy) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // A failed time change is logged and otherwise ignored: the copy still goes on to the check.
  if (const uint32_t rc = platform::setModifyTime(copy, now, 0); rc != 0)
    logMessage(nullptr, kLogDebug, "EXCHANGE modify time set FAILED(1) for [%s], MSDN error %ld", copy.c_str(),
               static_cast<long>(rc));
  else
    logMessage(nullptr, kLogDebug, "EXCHANGE modify time successfully set to now for [%s]", copy.c_str());
}

bool isLockedError(uint32_t rc) {
  return rc == platform::kErrorSharingViolation || rc == platform::kErrorLockViolation;
}

// The check of a copied database or log; 0 or kExchangeCheckFailed.
int checkCopy(Settings& s, const std::string& source, const std::string& copy, ExchangeKind kind) {
  const bool database = kind == ExchangeKind::kDatabase;
  logMessage(nullptr, kLogDebug,
             database ? "   backupFile(%s): backing up an Exchange .EDB file from [%s] via cache [%s]"
                      : "   backupFile(%s): backing up an Exchange .LOG file from [%s] via cache [%s]",
             source.c_str(), source.c_str(), copy.c_str());
  // The setting turns off the check of databases only; a log copy still goes to the tool below.
  if (database && s.config.skipEDBValidation != 0) {
    // Copied unchecked at the user's request: nothing is said to have passed.
    std::string unused;
    (void)validateEDBFile(s, copy, true, unused);  // runs nothing: only its Info line that the check is off
    s.run.selection.exchangeBackedUp = true;
    return 0;
  }
  std::string output;
  const int rc = validateEDBFile(s, copy, database, output);
  logMessage(nullptr, kLogDebug, "   backupFile(%s): Eseutil RETURNED: %d with description [%s]", source.c_str(), rc,
             output.c_str());
  // Any nonzero result fails the file, including -1 for a tool that could not be run and the code
  // of a trapped exception. The copy is removed here because its path is not handed back, so the
  // caller could not delete it.
  if (rc != 0) {
    logMessage(nullptr, kLogError,
               "Eseutil checksum failed with Microsoft Eseutil return error code %d on Microsoft Exchange file [%s].",
               rc, source.c_str());
    logMessage(nullptr, kLogInfo, "Eseutil error output follows: {%s}", outputForLog(output).c_str());
    logMessage(nullptr, kLogInfo,
               "The source of this problem may be: a damaged or inconsistent Exchange database or log; see the "
               "database check tool's documentation of error %d",
               rc);
    s.run.selection.exchangeError = true;
    removeOwnFile(copy);
    return kExchangeCheckFailed;
  }
  logMessage(nullptr, kLogInfo, "Eseutil checksum successfully performed on Microsoft Exchange file [%s].",
             source.c_str());
  s.run.selection.exchangeBackedUp = true;
  return 0;
}

int prepare(Settings& s, std::string& out, const std::string& source) {
  logMessage(source.c_str(), kLogDebug, "EXCHANGE dst [%s] src [%s]", out.c_str(), source.c_str());
  const ExchangeKind kind = kindOf(source);
  logMessage(nullptr, kLogDebug,
             kind == ExchangeKind::kDatabase ? "EXCHANGE .EDB src [%s]"
             : kind == ExchangeKind::kLog    ? "EXCHANGE .LOG src [%s]"
                                             : "EXCHANGE OTHER src [%s]",
             source.c_str());
  std::string copy;
  // The cache's own error code is returned unchanged, so a caller can see values besides the
  // kExchange constants.
  if (const uint32_t rc = GetTempInCache(s.config.cache, copy, "ese"); rc != 0) {
    s.run.selection.exchangeError = true;
    logMessage(nullptr, kLogDebug, "EXCHANGE TMP ERROR [%s]", s.config.cache.c_str());
    return static_cast<int>(rc);
  }
  // Mode 0600 keeps the copied mail data readable by its owner alone. After a failure, whatever
  // stands at the temporary path is removed before the error is sorted.
  if (const uint32_t rc = platform::copyFileAtomic(source, copy, false, 0600); rc != 0) {
    removeOwnFile(copy);
    // A lock sets the error flag at once. Other copy errors do not set it here, but
    // exchangeReadPath sets it for every nonzero result.
    if (isLockedError(rc)) {
      s.run.selection.exchangeError = true;
      logMessage(nullptr, kLogError,
                 "Unable to copy (2) Microsoft Exchange file [%s] to folder [%s] with Microsoft Error code %d",
                 source.c_str(), copy.c_str(), static_cast<int>(rc));
      return kExchangeLocked;
    }
    logMessage(nullptr, kLogError,
               "Unable to copy (1) Microsoft Exchange file [%s] to folder [%s] with Microsoft Error code %d",
               source.c_str(), copy.c_str(), static_cast<int>(rc));
    return kExchangeCopyFailed;
  }
  touchCopy(copy);
  logMessage(nullptr, kLogDebug, "EXCHANGE copying [%s] -> [%s]", source.c_str(), copy.c_str());
  // A file of another kind counts as prepared once copied, and does not set exchangeBackedUp.
  if (kind == ExchangeKind::kOther)
    logMessage(nullptr, kLogDebug, "   backupFile(%s): backing up an Exchange file from [%s] via cache [%s]",
               source.c_str(), source.c_str(), copy.c_str());
  else if (const int rc = checkCopy(s, source, copy, kind); rc != 0)
    return rc;
  logMessage(nullptr, kLogDebug, "EXCHANGE returning [%s]", copy.c_str());
  // Assigned last, so after a failure out still holds what the caller passed in.
  out = copy;
  return 0;
}

}  // namespace

int prepareExchangeFile(Settings& s, std::string& out, const std::string& source) {
  try {
    return prepare(s, out, source);
  } catch (...) {
    logCaughtException("prepareExchangeFile");
    s.run.selection.exchangeError = true;
    logMessage(nullptr, kLogError, "TRAP in prepareExchangeFile [%s]", source.c_str());
    return platform::code(platform::Result::Exception);
  }
}

int exchangeReadPath(Settings& s, int64_t vssID, std::string& readPath) {
  int writer = 0;
  // A lookup that does not return 0, or a writer other than 1, means an ordinary file: readPath
  // stays and the backup reads the source itself.
  if (isExchange(&s.catalogues, vssID, writer) != 0 || writer != 1) return 0;
  logMessage(nullptr, kLogDebug, "processing exchange vss[%s] src[%s]", readPath.c_str(), readPath.c_str());
  std::string copy;
  const int rc = prepareExchangeFile(s, copy, readPath);
  if (rc != 0) {
    logMessage(nullptr, kLogDebug, "FAILED to prepareExchangeFile [%s] [%s]", copy.c_str(), readPath.c_str());
    logMessage(nullptr, -kLogDebug, "setting exchange_error to true");
    s.run.selection.exchangeError = true;
    return rc;
  }
  logMessage(nullptr, kLogDebug, "substituting [%s] for [%s]", copy.c_str(), readPath.c_str());
  readPath = copy;
  return 0;
}

int validateEDBFile(Settings& s, const std::string& path, bool database, std::string& output) {
  // Cleared before the early return, so a skipped check cannot show the output of an earlier one.
  output.clear();
  if (database && s.config.skipEDBValidation != 0) {
    logMessage(nullptr, kLogInfo,
               "Skipping EDB validation. To turn on EDB validation remove 'skipEDBValidation' from INI.");
    return 0;
  }
  try {
    // For a database this gives, for example, {"eseutil", "/k", "/cache/ese1", "/i"}; a log stops
    // after the path. The path is one element, so blanks in it need no quoting.
    std::vector<std::string> argv{toolOrDefault(s.config.EDBtool, "eseutil"), "/k", path};
    if (database) argv.push_back("/i");
    SourceToolRun run;
    run.outputLimit = kCheckOutputLimit;
    const int rc = runSourceTool(s, argv, output, run);
    logMessage(nullptr, kLogDebug, "eseutil checksum command {%s} returned {%s}", commandText(argv).c_str(),
               output.c_str());
    // Exit codes from 0 up pass through, and every negative result of the runner is folded into
    // -1.
    return rc >= 0 ? rc : -1;
  } catch (...) {
    logCaughtException("validateEDBFile");
    return platform::code(platform::Result::Exception);
  }
}

bool exchangeError(const RunState& run) { return run.selection.exchangeError.load(); }
void setExchangeError(RunState& run) { run.selection.exchangeError = true; }
bool exchangeBackedUp(const RunState& run) { return run.selection.exchangeBackedUp.load(); }

}  // namespace vorn
