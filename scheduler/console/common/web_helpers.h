// Small text functions of the embedded server: the glob patterns of its
// options, URL decoding and encoding, HTTP dates, and the comparison of
// secrets. The plain case-insensitive comparisons (iequalsAscii,
// startsWithNoCase) are the engine's text functions, included here for
// every part of the server.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/text/text.h"

namespace vorn::console {

// iequalsAscii for secrets (tokens, digest answers): the time taken depends
// on the lengths alone, never on where the texts differ.
bool secretEqualsNoCase(std::string_view a, std::string_view b);

// Patterns of cgi_pattern, ssi_pattern, hide_files_patterns and the like:
// alternatives separated by '|', '?' any one character, '*' a run without
// '/', "**" any run, '$' the end of the text. The number of characters
// matched, or -1; a text "matches" when the result is above 0.
int matchGlob(std::string_view pattern, std::string_view text);

// "%XX" becomes the byte, and '+' a blank when form is set. A '%' not
// followed by two hexadecimal digits is kept as it is.
std::string decodeUrlText(std::string_view source, bool form);
// Letters, digits and "._-$,;~()" kept, every other byte "%xx".
std::string encodeUrlText(std::string_view text);

// Seconds since 1970 of a date in one of the HTTP forms; 0 when unreadable.
int64_t parseHttpDate(const std::string& text);
// "%a, %d %b %Y %H:%M:%S GMT" of a time.
std::string httpDate(int64_t seconds);
// The time as strftime's format writes it, in UTC or local time; empty when
// it does not fit 63 bytes.
std::string timeText(int64_t seconds, const char* format, bool utc);

// Text made safe inside HTML: <, >, &, " and ' become entities.
std::string htmlEscape(std::string_view text);

// The entries of a comma-separated option value, empty ones left out.
std::vector<std::string> commaList(std::string_view text);

// The value of a form variable in a query string or form body (the name
// compared ignoring case); false when it is not there.
bool getFormVar(std::string_view data, std::string_view name, std::string& value);
// A form variable whose value the browser sent as hexadecimal digits,
// decoded to its bytes; false when it is absent or empty.
bool getHexFormVar(std::string_view data, std::string_view name, std::string& value);

}  // namespace vorn::console
