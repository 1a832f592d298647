// The engine's date and time texts. FILETIME values and their calendar are
// in file_time.h.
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

}  // namespace vorn
