/*
 * Turns CreateFile-style arguments into an open of a FileHandle, optionally followed by a test
 * read of the whole file. Access and disposition choose the OpenMode, and unsupported combinations
 * are refused before any open is tried. Debug lines go to one process-wide sink held in an atomic
 * pointer.
 */
#include "platform/fs/create_file.h"

#include <string.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "platform/errors.h"

namespace platform {

namespace {

constexpr size_t kTestReadStep = 1024 * 1024;

// Installed by the session log (setOpenCallLog): the opens below are handed no logger of their own.
std::atomic<OpenCallLog> g_openCallLog{nullptr};

void openCallLog(const std::string& context, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Formats in two passes: the first only measures, the second fills a string of exactly that
// length. The first pass uses up args, so the second needs its own copy.
void openCallLog(const std::string& context, const char* format, ...) {
  // Loaded once, so the pointer tested is the one called even if another thread changes the sink
  // meanwhile.
  const OpenCallLog sink = g_openCallLog.load();
  if (!sink) return;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string line(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The extra byte is for the terminating zero, which lands on the string's own terminator.
  if (n > 0) std::vsnprintf(line.data(), line.size() + 1, format, again);
  va_end(again);
  sink(context, line);
}

// Every text must take the same arguments in the same order, a string and two longs, because the
// caller passes them without knowing which text was chosen.
const char* openFailureText(uint32_t firstError) {
  switch (firstError) {
    case kErrorFileNotFound:
      return "Unable to open [%s] because the file is no longer present, Microsoft System Error code [%ld; %ld]";
    case kErrorAccessDenied:
      return "Unable to open [%s] because access was denied, Microsoft System Error code [%ld; %ld]";
    case kErrorSharingViolation:
      return "Unable to open [%s] because of a sharing violation, Microsoft System Error code [%ld; %ld]";
    case kErrorLockViolation:
      return "Unable to open [%s] because of a lock violation, Microsoft System Error code [%ld; %ld]";
    case kErrorBadNetPath:
      return "Unable to open [%s] because of a bad network path, Microsoft System Error code [%ld; %ld]";
    case kErrorDiskFull:
      return "Unable to open [%s] because the disk is full, Microsoft System Error code [%ld; %ld]";
    default: return "Unable to open [%s] because of Microsoft System Error code [%ld; %ld]";
  }
}

// The fallback stands in when the last error is zero, which would otherwise read as success.
uint32_t lastErrorOr(uint32_t fallback) {
  uint32_t e = getLastError();
  return e ? e : fallback;
}

}  // namespace

// A null sink turns the lines off again.
void setOpenCallLog(OpenCallLog sink) { g_openCallLog.store(sink); }

FileHandle VORNCreateFile(const std::string& path, uint32_t access, uint32_t shareMode, uint32_t disposition,
                          bool testRead) {
  FileHandle f;
  OpenMode mode = OpenMode::kRead;
  // An exact match, so read and write together (0xC0000000) does not count as reading; with
  // kOpenExisting it opens as kReadWrite and skips the test read.
  const bool reading = access == kGenericRead;
  if ((access & kGenericWrite) && disposition == kCreateAlways) {
    mode = OpenMode::kCreateAlways;
  } else if ((access & kGenericWrite) && disposition == kCreateNew) {
    mode = OpenMode::kCreateNew;
  } else if ((access & kGenericWrite) && disposition == kOpenExisting) {
    mode = OpenMode::kReadWrite;
  } else if (!reading || disposition != kOpenExisting) {
    setLastError(kErrorInvalidParameter);
    return f;
  }
  uint32_t first = f.open(path, mode);
  if (first == 0 && testRead && reading) {
    std::vector<uint8_t> buf(kTestReadStep);
    openCallLog(path, "*** VORNCreateFile(%llx) test scanning file [%s] [%ld]", 0ULL, path.c_str(), 0L);
    int64_t got = 0;
    // Reads until 0 marks the end or a negative value a failure; a 2.5 MiB file takes at least
    // three reads that return data.
    while ((got = f.read(buf.data(), buf.size())) > 0) {
    }
    explicit_bzero(buf.data(), buf.size());  // the file's bytes may be secret
    // The rewind is part of the test, since the caller expects to start at the first byte.
    if (got < 0 || !f.seek(0)) {
      first = lastErrorOr(kErrorGenFailure);
      (void)f.close();  // only lets the handle go: the failure above is the one reported
      openCallLog(path, "*** !!! VORNCreateFile(%llx) prevented from test scanning file [%s] reason [%ld]", ~0ULL,
                  path.c_str(), static_cast<long>(first));
      first = 0;  // a failed test read is reported with the generic open-failure text
    } else {
      openCallLog(path, "*** VORNCreateFile(%llx) sucessfully scanned file [%s] [%ld]", 0ULL, path.c_str(), 0L);
      setLastError(0);
      return f;
    }
  }
  if (f.valid()) return f;
  const uint32_t now = lastErrorOr(first);
  if (shareMode == 0 && reading) {
    setLastError(now);
    return f;
  }
  openCallLog(path, openFailureText(first), path.c_str(), static_cast<long>(first), static_cast<long>(now));
  // Set again after logging, because the sink's own calls may have changed it.
  setLastError(now);
  return f;
}

}  // namespace platform
