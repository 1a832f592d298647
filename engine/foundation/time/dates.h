// The engine's date and time texts.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

namespace vorn {

// The current time as UTC or local broken-down time.
std::tm currentTime(bool utc);

// "Sun, 5 Jan 2025 09:07:03" (no zone).
std::string formatMailDate(const std::tm& t);
std::string formatMailDate(bool utc);
// "2025-01-05 09:07:03".
std::string formatDateTimeA(const std::tm& t);
std::string formatDateTimeA(bool utc);
// "20250105-090703", local time.
std::string formatTimestamp(const std::tm& t);
std::string formatTimestamp();
// The local time at which the computer started, as a time stamp.
std::string formatBootTime();

// FILETIME: 100-nanosecond intervals since 1601-01-01 UTC.
uint64_t fileTimeFromUnix(int64_t seconds);
uint64_t fileTimeNow();
// The number of UTC day boundaries between fileTime and now; 0 when fileTime
// is not before today.
uint64_t fileTimeAgeDays(uint64_t fileTime, uint64_t now);
uint64_t fileTimeAgeDays(uint64_t fileTime);

}  // namespace vorn
