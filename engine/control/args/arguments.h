// The conventions of the command line that every operation reads its
// arguments by, and the result of an operation that sets none.
#pragma once
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn {

// "Keep the run's result": the operation sets none.
constexpr int kResultUnchanged = INT_MIN;

// Argument conventions.
// One leading quote (single or double) dropped, then every trailing quote.
std::string textArgument(std::string_view argument);
// A restore selection: one leading quote dropped, then trailing double
// quotes and blanks.
std::string restoreSelectionArgument(std::string_view argument);
// A decimal number that stops at the first non-digit (leading blanks and a
// sign allowed); anything else reads as 0.
int64_t numberArgument(std::string_view argument);
// A restore destination: the text argument with a trailing '/' when it is
// not empty and has none.
std::string destinationArgument(std::string_view argument);
// "YYYY-MM-DD+HH:MM:SS": year in characters 1-4, month 6-7, day 9-10, hour
// 12-13, minutes 15-16, seconds 18-19; the separators may be any characters
// and missing fields read as 0. The fields are taken as they stand, without a
// time-zone conversion, into a FILETIME (100 ns since 1601). False for a text
// longer than 63 characters or fields that make no date (month 0, 31 April,
// hour 24, ...).
[[nodiscard]] bool dateArgument(std::string_view argument, int64_t& fileTime);

}  // namespace vorn
