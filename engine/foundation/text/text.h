// Text conversions. Inside the program text is UTF-8 in std::string; UTF-16LE
// appears only where a stored format or a peer needs it. File names that are
// not UTF-8 have a text form of their own: platform/fs/file_names.h.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace vorn {

// Windows error numbers the conversions return.
constexpr int kConvOk = 0;
constexpr int kConvInvalid = platform::kErrorNoUnicodeTranslation;

// UTF-8 -> UTF-16. Invalid UTF-8 (bad sequences, overlongs, surrogates) is
// refused with 1113; nothing is guessed.
[[nodiscard]] int UTF8ToUnicode(std::string_view in, std::u16string& out);
// UTF-16 -> UTF-8. An unpaired surrogate is refused with 1113.
[[nodiscard]] int UnicodeToUTF8(std::u16string_view in, std::string& out);

// UTF-8 text <-> UTF-16LE bytes (the form stored in files and digests).
[[nodiscard]] int utf8ToUtf16leBytes(std::string_view in, std::string& bytes);
[[nodiscard]] int utf16leBytesToUtf8(std::string_view bytes, std::string& out);

bool isValidUtf8(std::string_view in);
// The text with every invalid UTF-8 sequence replaced by U+FFFD, for output
// that must be written whatever bytes it holds (log lines naming files whose
// names are not UTF-8).
std::string toValidUtf8(std::string_view in);

// Upper/lower case of ASCII letters only; every other byte stays.
std::string asciiUpper(std::string_view s);
std::string asciiLower(std::string_view s);
void lowerCaseInPlace(std::string& s);
bool iequalsAscii(std::string_view a, std::string_view b);
// Does text begin with prefix, ASCII letters compared without their case?
bool startsWithNoCase(std::string_view text, std::string_view prefix);

// The value of one hexadecimal digit of either case, or -1 for any other
// character.
int hexDigitValue(char c);
// The bytes that text spells with two hexadecimal digits (either case) each.
// false, with out emptied (its bytes wiped: a key may have been half read),
// when the length is odd or a character is not a digit.
[[nodiscard]] bool hexToBytes(std::string_view text, std::string& out);
[[nodiscard]] bool hexToBytes(std::string_view text, std::vector<uint8_t>& out);

// Does this buffer hold UTF-16LE text? (the stand-in for IsTextUnicode)
// The rule: a UTF-16LE byte-order mark (FF FE) says yes; otherwise the
// buffer must have an even length of at least 2 bytes, contain no UTF-16
// unit 0x0000 before its end, and at least half of its units must have a
// zero high byte while most of the low bytes are non-zero -- the pattern that
// mostly-Latin UTF-16LE text shows and that UTF-8 or ASCII text never shows
// (ASCII never contains zero bytes).
bool looksLikeUtf16le(std::string_view bytes);

}  // namespace vorn
