/*
 * Matches, converts and splits the small texts that web requests and server options are made of.
 * The functions share no state and lean on one another: matchGlob gives each alternative to
 * matchOne, which calls itself after a star, getHexFormVar reads its digits through getFormVar,
 * which decodes by decodeUrlText, and httpDate is timeText with a fixed format.
 */
#include "scheduler/console/common/web_helpers.h"

#include "engine/foundation/config/secure_wipe.h"
#include "scheduler/support/json_text.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace vorn::console {

namespace {

// One alternative against the text from its start.
int matchOne(std::string_view pattern, std::string_view text) {
  // The pattern needs to match only the start of the text unless it ends in '$': "/api" against
  // "/api/x" gives 4, "/api$" gives -1. Letters are compared by case.
  size_t i = 0, j = 0;
  for (; i < pattern.size(); ++i, ++j) {
    const char p = pattern[i];
    if (p == '?') {
      if (j >= text.size()) return -1;
    } else if (p == '$') {
      return j == text.size() ? static_cast<int>(j) : -1;
    } else if (p == '*') {
      const bool any = i + 1 < pattern.size() && pattern[i + 1] == '*';
      if (any) ++i;
      size_t run = 0;
      while (j + run < text.size() && (any || text[j + run] != '/')) ++run;
      if (i + 1 == pattern.size()) return static_cast<int>(j + run);
      // Tries the longest run first and gives back one character at a time, down to an empty run.
      // "*.js" against "a.js.js" takes a run of 4, then ".js", and returns 7.
      for (size_t k = run + 1; k-- > 0;) {
        const int rest = matchOne(pattern.substr(i + 1), text.substr(j + k));
        if (rest >= 0) return static_cast<int>(j + k) + rest;
      }
      return -1;
    } else if (j >= text.size() || text[j] != p) {
      return -1;
    }
  }
  return static_cast<int>(j);
}

}  // namespace

bool secretEqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  std::string la = asciiLower(a), lb = asciiLower(b);
  const bool same = CRYPTO_memcmp(la.data(), lb.data(), la.size()) == 0;
  // The lowered copies hold the secrets too, so they are wiped before their memory is given back.
  secureWipe(la);
  secureWipe(lb);
  return same;
}

int matchGlob(std::string_view pattern, std::string_view text) {
  int result = -1;
  size_t start = 0;
  // The first alternative with a result above 0 wins, not the longest: "a|ab" against "ab" gives
  // 1. An empty alternative matches 0 characters, so the search goes on past it.
  while (start <= pattern.size()) {
    size_t bar = pattern.find('|', start);
    if (bar == std::string_view::npos) bar = pattern.size();
    result = matchOne(pattern.substr(start, bar - start), text);
    if (result > 0) return result;
    start = bar + 1;
  }
  return result;
}

std::string decodeUrlText(std::string_view source, bool form) {
  std::string out;
  out.reserve(source.size());
  for (size_t i = 0; i < source.size(); ++i) {
    // Decodes once, without looking at its output again: "%41" becomes "A" (4 * 16 + 1 = 65), and
    // "%2541" becomes "%41".
    if (source[i] == '%' && i + 2 < source.size() && hexDigitValue(source[i + 1]) >= 0 && hexDigitValue(source[i + 2]) >= 0) {
      out += static_cast<char>(hexDigitValue(source[i + 1]) * 16 + hexDigitValue(source[i + 2]));
      i += 2;
    } else if (form && source[i] == '+') {
      out += ' ';
    } else {
      out += source[i];
    }
  }
  return out;
}

std::string encodeUrlText(std::string_view text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // The byte must be unsigned: 0xe9 then shifts to 14 and becomes "%e9", where a negative value
  // would index outside the digits.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr("._-$,;~()", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

int64_t parseHttpDate(const std::string& text) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static const int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  char month[4] = {0};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  const char* s = text.c_str();
  // A form counts only when its six values were read; the skipped weekday is not counted. A failed
  // try may leave some values set, but the form that succeeds overwrites all six. Zone text is not
  // read: the time is taken as UTC.
  if (std::sscanf(s, "%d/%3s/%d %d:%d:%d", &day, month, &year, &hour, &minute, &second) != 6 &&
      std::sscanf(s, "%d %3s %d %d:%d:%d", &day, month, &year, &hour, &minute, &second) != 6 &&
      std::sscanf(s, "%*3s, %d %3s %d %d:%d:%d", &day, month, &year, &hour, &minute, &second) != 6 &&
      std::sscanf(s, "%d-%3s-%d %d:%d:%d", &day, month, &year, &hour, &minute, &second) != 6)
    return 0;
  int m = -1;
  for (int i = 0; i < 12; ++i)
    if (std::strcmp(month, kMonths[i]) == 0) m = i;
  if (m < 0 || year <= 1970) return 0;
  // Days from 1970 by the calendar, leap days of the date's own year included.
  const int64_t y = year - (m < 2 ? 1 : 0);
  // January and February use the year before, as their own leap day is still to come. For 1 March
  // 2000 this gives 485 - 477 = 8, and the days are 10950 + 8 + 59 + 1 - 1 = 11017.
  const int64_t leaps = (y / 4 - y / 100 + y / 400) - (1969 / 4 - 1969 / 100 + 1969 / 400);
  const int64_t days = 365 * int64_t{year - 1970} + leaps + kDaysBefore[m] + day - 1;
  return ((days * 24 + hour) * 60 + minute) * 60 + second;
}

std::string timeText(int64_t seconds, const char* format, bool utc) {
  const time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  if (utc)
    gmtime_r(&t, &tm);
  else
    localtime_r(&t, &tm);
  char text[64];
  // On 0 the buffer's contents are unspecified, so they must not be returned.
  if (std::strftime(text, sizeof text, format, &tm) == 0) return {};
  return text;
}

std::string httpDate(int64_t seconds) { return timeText(seconds, "%a, %d %b %Y %H:%M:%S GMT", true); }

std::vector<std::string> commaList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    // "a,,b" gives "a" and "b"; blanks around an entry are kept.
    if (comma > start) out.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    // One pass over the source, so the '&' of an entity just written is not escaped again.
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

bool getFormVar(std::string_view data, std::string_view name, std::string& value) {
  value.clear();
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('&', start);
    if (end == std::string_view::npos) end = data.size();
    const std::string_view pair = data.substr(start, end - start);
    // The size test comes first and keeps the index in range. The '=' must follow the name at
    // once, so "id" does not find "idx=1". The first match wins, and the name is compared
    // undecoded.
    if (pair.size() > name.size() && pair[name.size()] == '=' && iequalsAscii(pair.substr(0, name.size()), name)) {
      value = decodeUrlText(pair.substr(name.size() + 1), true);
      return true;
    }
    start = end + 1;
  }
  return false;
}

bool getHexFormVar(std::string_view data, std::string_view name, std::string& value) {
  std::string hex;
  // "name=" counts as absent here, while getFormVar reports it as found with an empty value.
  if (!getFormVar(data, name, hex) || hex.empty()) {
    value.clear();
    return false;
  }
  value = scheduler::hexDecode(hex);
  return true;
}

}  // namespace vorn::console
