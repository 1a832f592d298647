// Windows error numbers that callers test, and the thread's "last error".
//
// The engine reports failures with the numbers its peers and logs have always
// used (2 file not found, 5 access denied, ...). On Linux the POSIX errno is
// mapped onto those numbers here, in one place.
#pragma once
#include <cstdint>

namespace platform {

enum WinError : uint32_t {
  kErrorSuccess = 0,
  kErrorFileNotFound = 2,
  kErrorPathNotFound = 3,
  kErrorAccessDenied = 5,
  kErrorNotEnoughMemory = 8,
  kErrorInvalidData = 13,
  kErrorSharingViolation = 32,
  kErrorLockViolation = 33,
  kErrorHandleEof = 38,
  kErrorBadNetPath = 53,
  kErrorFileExists = 80,
  kErrorInvalidParameter = 87,
  kErrorDiskFull = 112,
  kErrorInsufficientBuffer = 122,
  kErrorDirNotEmpty = 145,
  kErrorAlreadyExists = 183,
  kErrorBadPathName = 161,
  kErrorDirectory = 267,  // a step of a path is not a folder
  kErrorFilenameExcedRange = 206,
  kErrorFileTooLarge = 223,
  kErrorNoUnicodeTranslation = 1113,
  kErrorOperationAborted = 995,
  kErrorNotSupported = 50,
  kErrorGenFailure = 31,
  kErrorTimeout = 1460,
  kErrorCantAccessFile = 1920,  // not a regular file where one was expected
  kErrorCantResolveFilename = 1921,  // a step of a path is a symbolic link
};

// Maps a POSIX errno onto the Windows error number that callers test.
[[nodiscard]] uint32_t winErrorFromErrno(int err);

// The calling thread's last error, which callers read after a failed call.
// Each failing platform call sets it.
[[nodiscard]] uint32_t getLastError();
void setLastError(uint32_t code);
// Sets the last error from errno and returns the mapped value.
uint32_t setLastErrorFromErrno(int err);

}  // namespace platform
