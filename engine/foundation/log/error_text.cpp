/*
 * Turns Windows error numbers into log texts on a system whose own messages are keyed by errno.
 * One path translates the number to an errno and borrows its strerror text; the other picks a
 * ready-made sentence and log level from a table for failed file opens. logFileOpenError uses
 * both, the first for its Debug line and the second for the message proper.
 */
#include "engine/foundation/log/error_text.h"

#include <cerrno>
#include <cstring>

#include "engine/foundation/log/logger.h"
#include "platform/errors.h"

namespace vorn {

namespace {

// The POSIX error whose text describes a Windows error number; 0 when none
// says the same thing.
int errnoForWindowsError(uint32_t code) {
  switch (code) {
    case platform::kErrorFileNotFound:
    case platform::kErrorPathNotFound: return ENOENT;
    case platform::kErrorAccessDenied: return EACCES;
    case platform::kErrorNotEnoughMemory: return ENOMEM;
    case platform::kErrorSharingViolation: return EBUSY;
    case platform::kErrorLockViolation: return EWOULDBLOCK;
    case platform::kErrorBadNetPath: return EHOSTUNREACH;
    case platform::kErrorNotSupported: return EOPNOTSUPP;
    case platform::kErrorFileExists:
    case platform::kErrorAlreadyExists: return EEXIST;
    case platform::kErrorInvalidParameter: return EINVAL;
    case platform::kErrorDiskFull: return ENOSPC;
    case platform::kErrorDirNotEmpty: return ENOTEMPTY;
    case platform::kErrorFilenameExcedRange: return ENAMETOOLONG;
    case platform::kErrorOperationAborted: return ECANCELED;
    case platform::kErrorNoUnicodeTranslation: return EILSEQ;
    case platform::kErrorTimeout: return ETIMEDOUT;
    default: return 0;
  }
}

std::string systemText(uint32_t code) {
  // Zero is handled first because errnoForWindowsError also returns 0 for "no counterpart".
  // Without the split, an unmapped code would be described with the text for success.
  if (code == 0) return std::strerror(0);
  int err = errnoForWindowsError(code);
  return err != 0 ? std::strerror(err) : std::string();
}

}  // namespace

// The code is printed as a signed number, so 0x80070005 appears as -2147024891.
std::string formatSystemError(uint32_t code, const std::string& operation, int id) {
  return operation + "(" + std::to_string(id) + ") failed with Microsoft Windows System Error " +
         std::to_string(static_cast<int32_t>(code)) + ": Description:[" + systemText(code) + "]";
}

namespace {

// Why a file could not be opened, by error; each text takes the path, the
// purpose and, where it names it, the error number.
struct OpenErrorText {
  uint32_t code;
  int level;
  // Arguments are always passed as path, purpose, code, so a format must use them in that order
  // and may only drop the last.
  const char* format;
};

const OpenErrorText kOpenErrorTexts[] = {
    {2, kLogWarning, "file no longer exists; unable to open file %s for %s."},
    {5, kLogError, "access is denied (insufficient privileges), unable to open file %s for %s."},
    {32, kLogError,
     "cannot access file %s because it is being exclusively used by another process, unable to open file for %s."},
    {33, kLogError,
     "cannot access file %s because another process has locked a portion of the file, unable to open file for %s."},
    {53, kLogError, "the network path was not found, unable to open file %s for %s."},
    {112, kLogError, "the disk is full, unable to open file %s for %s."},
    {1920, kLogWarning,
     "Unable to open file %s for %s because it is a place holder for a non-synced file residing in a cloud or missing "
     "or corrupt. You may wish to modify OneDrive's \"Files on Demand\" or DropBox's \"Smart Sync\" setting to make "
     "file locally accessible or alternately remove this file from your backup selections. Microsoft Windows System "
     "Error Code %d."},
};

// Used for codes missing from the table, so it prints the number itself; its own code field is
// never compared.
const OpenErrorText kOtherOpenError = {
    0, kLogError, "unable to open file %s for %s because of Microsoft Windows System Error Code %d."};

}  // namespace

int logFileOpenError(const std::string& operation, uint32_t code, int result, const std::string& path,
                     const std::string& purpose) {
  const char* p = path.c_str();
  // Must run before setLastError below, since it reports the error the thread held on entry, which
  // may differ from code.
  logMessage(p, kLogDebug, "%s", formatSystemError(platform::getLastError(), operation, result).c_str());
  platform::setLastError(code);
  const OpenErrorText* text = &kOtherOpenError;
  // The codes in the table are distinct, so at most one entry matches: 5 picks the access-denied
  // text, while 3 keeps the fallback.
  for (const auto& t : kOpenErrorTexts)
    if (t.code == code) text = &t;
  // The texts without a number simply leave the last argument unused.
  logMessage(p, text->level, text->format, p, purpose.c_str(), static_cast<int>(code));
  return result;
}

}  // namespace vorn
