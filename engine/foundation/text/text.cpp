/*
 * Converts text between UTF-8, UTF-16 and hexadecimal digits, compares it without regard to ASCII
 * case, and judges whether a buffer holds UTF-16LE. The conversions are loops over shared helpers:
 * decodeUtf8 reads one code point and moves the index on, while appendUtf8 and utf16Units write
 * one out. The strict conversions empty their output and return kConvInvalid at the first bad
 * sequence, whereas toValidUtf8 substitutes and carries on. Nothing is kept between calls.
 */
#include "engine/foundation/text/text.h"

#include <openssl/crypto.h>

#include "platform/fs/file_names.h"

namespace vorn {

namespace {

// Decodes one code point at i; returns false on invalid UTF-8 (the rules
// are those of file names, platform/fs/file_names.h).
bool decodeUtf8(std::string_view in, size_t& i, char32_t& cp) {
  const size_t length = platform::utf8CharLength(in, i);
  // i is left where it was, and toValidUtf8 counts on that to step over the bad byte itself.
  if (length == 0) return false;
  // Indexed by the sequence's length, the mask strips the length marker from the lead byte. For C3
  // A9 the length is 2: C3 & 1F = 3, then (3 << 6) | 29 = E9, which is U+00E9.
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  cp = static_cast<unsigned char>(in[i]) & kLeadBits[length];
  for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
  i += length;
  return true;
}

// Does not check cp: callers pass U+FFFD or a value whose surrogates were already paired or
// refused. U+20AC takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Hands the code point's UTF-16 units to unit, a surrogate pair outside
// the basic plane.
template <typename Unit>
void utf16Units(char32_t cp, Unit unit) {
  if (cp >= 0x10000) {
    // The 20 bits left after the subtraction are split in two halves of ten. U+1F600 leaves F600,
    // which gives D800 + 3D = D83D and DC00 + 200 = DE00.
    cp -= 0x10000;
    unit(static_cast<char16_t>(0xD800 + (cp >> 10)));
    unit(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    unit(static_cast<char16_t>(cp));
  }
}

}  // namespace

bool isValidUtf8(std::string_view in) {
  size_t i = 0;
  char32_t cp;
  while (i < in.size())
    if (!decodeUtf8(in, i, cp)) return false;
  return true;
}

std::string toValidUtf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    size_t start = i;
    char32_t cp;
    if (decodeUtf8(in, i, cp)) {
      out.append(in.substr(start, i - start));
    } else {
      appendUtf8(out, 0xFFFD);
      // Only one byte is skipped, so a valid character right after a bad byte is kept. Three stray
      // bytes in a row give three U+FFFD.
      i = start + 1;
    }
  }
  return out;
}

int UTF8ToUnicode(std::string_view in, std::u16string& out) {
  out.clear();
  // Enough for any input: no UTF-8 sequence gives more UTF-16 units than it has bytes.
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    char32_t cp;
    if (!decodeUtf8(in, i, cp)) {
      out.clear();
      return kConvInvalid;
    }
    utf16Units(cp, [&out](char16_t u) { out += u; });
  }
  return kConvOk;
}

int UnicodeToUTF8(std::u16string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t u = in[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate needs a low one right behind it; the size is tested first so that in[i +
      // 1] is not read past the end.
      if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) {
        out.clear();
        return kConvInvalid;
      }
      // The reverse of utf16Units: D83D DE00 gives 10000 + F400 + 200 = 1F600. The extra step of i
      // passes over the low half.
      u = 0x10000 + ((u - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      out.clear();
      return kConvInvalid;
    }
    appendUtf8(out, u);
  }
  return kConvOk;
}

// Straight into the bytes, with no UTF-16 text between: the scan digests
// every path it meets through here. ASCII, nearly every path, is one byte
// and a zero.
int utf8ToUtf16leBytes(std::string_view in, std::string& bytes) {
  bytes.clear();
  bytes.reserve(in.size() * 2);
  size_t i = 0;
  while (i < in.size()) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      bytes += static_cast<char>(c);
      bytes += '\0';
      ++i;
      continue;
    }
    char32_t cp;
    if (!decodeUtf8(in, i, cp)) {
      bytes.clear();
      return kConvInvalid;
    }
    utf16Units(cp, [&bytes](char16_t u) {
      // Low byte first, whatever the machine's own byte order: U+20AC is stored as AC 20.
      bytes += static_cast<char>(u & 0xFF);
      bytes += static_cast<char>(u >> 8);
    });
  }
  return kConvOk;
}

// A byte-order mark is not removed: FF FE at the start comes out as U+FEFF in the text.
int utf16leBytesToUtf8(std::string_view bytes, std::string& out) {
  out.clear();
  if (bytes.size() % 2 != 0) return kConvInvalid;
  std::u16string w(bytes.size() / 2, u'\0');
  // Each byte is made unsigned before it is joined, since a negative char would spread its sign
  // over the other half of the unit.
  for (size_t i = 0; i < w.size(); ++i)
    w[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                 (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  return UnicodeToUTF8(w, out);
}

std::string asciiUpper(std::string_view s) {
  std::string r(s);
  // Plain range tests ignore the locale and leave the bytes of multi-byte UTF-8 characters as they
  // are.
  for (auto& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

std::string asciiLower(std::string_view s) {
  std::string r(s);
  lowerCaseInPlace(r);
  return r;
}

void lowerCaseInPlace(std::string& s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

bool iequalsAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequalsAscii(text.substr(0, prefix.size()), prefix);
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

// Empties the bytes so that no half-decoded key stays behind in the freed
// memory (the keys' own wipe lives above this folder).
template <typename Bytes>
void wipeBytes(Bytes& bytes) {
  // The wipe must come before clear, which sets the size to 0 and would leave nothing to
  // overwrite.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

template <typename Bytes>
bool decodeHex(std::string_view text, Bytes& out) {
  // text must not be a view into out, because out is wiped before the first digit is read.
  wipeBytes(out);
  if (text.size() % 2 != 0) return false;
  // With the full size reserved push_back does not reallocate, which would free a block of decoded
  // bytes unwiped.
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = hexDigitValue(text[i]), low = hexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) {
      wipeBytes(out);
      return false;
    }
    out.push_back(static_cast<typename Bytes::value_type>(high * 16 + low));
  }
  return true;
}

}  // namespace

bool hexToBytes(std::string_view text, std::string& out) { return decodeHex(text, out); }
bool hexToBytes(std::string_view text, std::vector<uint8_t>& out) { return decodeHex(text, out); }

bool looksLikeUtf16le(std::string_view bytes) {
  // The mark decides before the length is looked at, so a marked buffer of odd size also counts as
  // UTF-16LE.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE)
    return true;
  if (bytes.size() < 2 || bytes.size() % 2 != 0) return false;
  size_t units = bytes.size() / 2, zeroHigh = 0, nonZeroLow = 0;
  for (size_t i = 0; i < units; ++i) {
    unsigned char lo = static_cast<unsigned char>(bytes[2 * i]);
    unsigned char hi = static_cast<unsigned char>(bytes[2 * i + 1]);
    // A zero unit is allowed only in the last place, as a terminator.
    if (lo == 0 && hi == 0 && i + 1 < units) return false;
    if (hi == 0) ++zeroHigh;
    if (lo != 0) ++nonZeroLow;
  }
  // Whole-number forms of one half and three quarters: of 4 units at least 2 need a zero high byte
  // and 3 a non-zero low byte.
  return zeroHigh * 2 >= units && nonZeroLow * 4 >= units * 3;
}

}  // namespace vorn
