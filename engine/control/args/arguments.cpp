/*
 * Turns the raw texts of a command line into strings, numbers and FILETIMEs. The text readers
 * strip the quotes left around an argument, and destinationArgument builds on textArgument; the
 * number and date readers take the text as it stands. Only dateArgument reports failure; the
 * others return a value whatever they are given.
 */
#include "engine/control/args/arguments.h"

#include "engine/foundation/text/text.h"
#include "engine/foundation/time/file_time.h"
#include "platform/fs/file_names.h"

namespace vorn {

namespace {

bool isQuote(char c) { return c == '"' || c == '\''; }

std::string_view withoutLeadingQuote(std::string_view text) {
  if (!text.empty() && isQuote(text.front())) text.remove_prefix(1);
  return text;
}

// The decimal digits of text[from, from + length); a missing character reads
// as nothing, a non-digit ends the field.
int64_t dateField(std::string_view text, size_t from, size_t length) {
  int64_t value = 0;
  for (size_t i = from; i < from + length && i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') break;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::string textArgument(std::string_view argument) {
  std::string_view text = withoutLeadingQuote(argument);
  while (!text.empty() && isQuote(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string restoreSelectionArgument(std::string_view argument) {
  // Unlike textArgument, this keeps a trailing single quote, which then counts as part of the
  // selection.
  std::string_view text = withoutLeadingQuote(argument);
  while (!text.empty() && (text.back() == '"' || text.back() == ' ')) text.remove_suffix(1);
  // A path given as the raw bytes of a name that is not UTF-8 names the file
  // the catalogue keeps under that name's text.
  return isValidUtf8(text) ? std::string(text) : platform::nameText(text);
}

int64_t numberArgument(std::string_view argument) {
  size_t i = 0;
  while (i < argument.size() && (argument[i] == ' ' || argument[i] == '\t')) ++i;
  bool negative = false;
  if (i < argument.size() && (argument[i] == '-' || argument[i] == '+')) negative = argument[i++] == '-';
  int64_t value = 0;
  // At or below this limit another digit cannot overflow: 922337203685477579 x 10 + 9 still fits.
  // Above it the value sticks at INT64_MAX for the remaining digits, and its negative fits too.
  constexpr int64_t kLimit = INT64_MAX / 10 - 1;
  for (; i < argument.size() && argument[i] >= '0' && argument[i] <= '9'; ++i)
    value = value > kLimit ? INT64_MAX : value * 10 + (argument[i] - '0');
  return negative ? -value : value;
}

std::string destinationArgument(std::string_view argument) {
  std::string folder = textArgument(argument);
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

bool dateArgument(std::string_view argument, int64_t& fileTime) {
  fileTime = 0;
  if (argument.size() > 63) return false;
  // The fields are found by position alone: "2026-03-05" gives 2026, 3 and 5, and the missing time
  // reads as 00:00:00.
  const int64_t year = dateField(argument, 0, 4), month = dateField(argument, 5, 2), day = dateField(argument, 8, 2);
  const int64_t hour = dateField(argument, 11, 2), minute = dateField(argument, 14, 2),
                second = dateField(argument, 17, 2);
  if (year < 1601 || year > 30827) return false;
  const CivilTime t{static_cast<int>(year),   static_cast<int>(month),  static_cast<int>(day),
                    static_cast<int>(hour),   static_cast<int>(minute), static_cast<int>(second)};
  if (!isCivilDate(t)) return false;
  fileTime = fileTimeFromCivil(t);
  return true;
}

}  // namespace vorn
