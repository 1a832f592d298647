#include "engine/foundation/time/file_time.h"

#include <chrono>

#include "platform/time_zone.h"

namespace vorn {

namespace {

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

int64_t fileTimeFromPosix(int64_t seconds, int64_t nanoseconds) {
  return (seconds + kFileTimeUnixEpochSeconds) * kFileTimeTicksPerSecond + floorDiv(nanoseconds, 100);
}

int64_t posixSecondsFromFileTime(int64_t fileTime) {
  return floorDiv(fileTime, kFileTimeTicksPerSecond) - kFileTimeUnixEpochSeconds;
}

int64_t fileTimeNowUtc() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  int64_t count = ns.count();
  return fileTimeFromPosix(floorDiv(count, 1000000000), count - floorDiv(count, 1000000000) * 1000000000);
}

int64_t toLocalFileTime(int64_t utcFileTime) {
  return utcFileTime + platform::standardUtcOffsetSeconds() * kFileTimeTicksPerSecond;
}

int toLocalFileTimeTZ(int64_t utcFileTime, int64_t& localFileTime) {
  localFileTime = 0;
  int64_t offset = 0;
  if (!platform::utcOffsetAt(posixSecondsFromFileTime(utcFileTime), offset)) return 0;
  localFileTime = utcFileTime + offset * kFileTimeTicksPerSecond;
  return 1;
}

bool sameCatalogueDate(int64_t a, int64_t b, bool fuzzy) { return fuzzy ? (a >> 11) == (b >> 11) : a == b; }

}  // namespace vorn
