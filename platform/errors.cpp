/*
 * Turns errno values into the Windows numbers through one switch and keeps the latest number per
 * thread, so one thread's failure does not overwrite another's. A success does not clear it by
 * itself.
 */
#include "platform/errors.h"

#include <cerrno>

namespace platform {

namespace {
thread_local uint32_t t_lastError = 0;
}

uint32_t winErrorFromErrno(int err) {
  switch (err) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return kErrorAccessDenied;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EBUSY:
    case ETXTBSY: return kErrorSharingViolation;
    // EAGAIN has the same value on Linux, so a second case for it would not compile.
    case EWOULDBLOCK: return kErrorLockViolation;
    case EEXIST: return kErrorFileExists;
    case EINVAL: return kErrorInvalidParameter;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return kErrorDiskFull;
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case EHOSTUNREACH:
    case ENETUNREACH: return kErrorBadNetPath;
    case ETIMEDOUT: return kErrorTimeout;
    case ECANCELED: return kErrorOperationAborted;
    case EILSEQ: return kErrorNoUnicodeTranslation;
    case EOPNOTSUPP: return kErrorNotSupported;
    // An errno without a case, such as EIO, becomes 31, so an unknown failure does not read as
    // success.
    default: return kErrorGenFailure;
  }
}

uint32_t getLastError() { return t_lastError; }
void setLastError(uint32_t code) { t_lastError = code; }
uint32_t setLastErrorFromErrno(int err) {
  t_lastError = winErrorFromErrno(err);
  return t_lastError;
}

}  // namespace platform
