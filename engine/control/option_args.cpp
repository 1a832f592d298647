/*
 * Turns raw command line arguments into the values the option handlers use: unquoted text, clamped
 * numbers, secrets and checked names. The helpers keep no state between calls, and bad input comes
 * back as a value or false, not as an exception of their own.
 */
#include "engine/control/option_args.h"

#include <cstdio>
#include <limits>

#include "engine/foundation/logger.h"
#include "engine/foundation/secure_wipe.h"
#include "engine/foundation/text.h"
#include "platform/terminal.h"

namespace vorn {

namespace {

bool isQuote(char c) { return c == '"' || c == '\''; }

}  // namespace

// Strips at most one leading quote but every trailing one, and the two need not match: "'a b\"\""
// gives a b, and a lone quote gives an empty string.
std::string argText(std::string_view arg) {
  if (!arg.empty() && isQuote(arg.front())) arg.remove_prefix(1);
  while (!arg.empty() && isQuote(arg.back())) arg.remove_suffix(1);
  return std::string(arg);
}

int32_t argNumber(std::string_view arg) {
  size_t i = 0;
  while (i < arg.size() && (arg[i] == ' ' || arg[i] == '\t')) ++i;
  bool negative = false;
  if (i < arg.size() && (arg[i] == '+' || arg[i] == '-')) negative = arg[i++] == '-';
  int64_t n = 0;
  for (; i < arg.size() && arg[i] >= '0' && arg[i] <= '9'; ++i) {
    n = n * 10 + (arg[i] - '0');
    // Stopping at the first value past the int32 range keeps n far inside int64, however many
    // digits follow. The clamps below then settle the result: "-2147483648" stops here at
    // 2147483648 and still comes out exact.
    if (n > std::numeric_limits<int32_t>::max()) break;
  }
  if (negative) n = -n;
  if (n > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (n < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(n);
}

bool secretArgument(std::string_view arg, const std::string& prompt, std::string& secret) {
  if (arg != kSecretFromInput) {
    secret.assign(arg);
    return true;
  }
  // The prompt is used only on this path; on false the caller has no secret to go on with.
  if (platform::readSecretLine(prompt, secret)) return true;
  std::printf("no secret could be read from standard input\n");
  return false;
}

bool argumentIsText(std::string_view text, const std::string& shownAs, ConversionName which) {
  if (isValidUtf8(text)) return true;
  const int n = static_cast<int>(which);
  const std::string numbered = n == 0 ? std::string() : " " + std::to_string(n);
  // The line names the argument by shownAs and leaves out the text itself, which is not valid
  // UTF-8.
  logMessage(nullptr, kLogError, "%s: MSDN error %d encountered in command line conversion%s to utf8.",
             shownAs.c_str(), static_cast<int>(kConvInvalid), numbered.c_str());
  return false;
}

bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace vorn
