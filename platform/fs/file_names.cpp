/*
 * Converts names between the system's bytes and UTF-8 text. nameText walks the bytes with
 * utf8CharLength and escapes what is no character, or is the mark itself; nameBytes finds those
 * escapes and puts the bytes back. The round trip holds only while appendEscape and escapedByte
 * agree on the mark and its two digits.
 */
#include "platform/fs/file_names.h"

namespace platform {

namespace {

constexpr std::string_view kMark = "\xEF\xBF\xBD";  // U+FFFD
constexpr char kHex[] = "0123456789ABCDEF";

// Lower-case digits are refused because appendEscape writes upper-case ones only.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendEscape(std::string& out, unsigned char byte) {
  out += kMark;
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

// The byte that the escape at text[at] stands for, or -1 when there is none.
int escapedByte(std::string_view text, size_t at) {
  if (text.size() - at < kMark.size() + 2 || text.compare(at, kMark.size(), kMark) != 0) return -1;
  const int high = hexValue(text[at + kMark.size()]);
  const int low = hexValue(text[at + kMark.size() + 1]);
  // A high digit below 8 would stand for an ASCII byte, which is never escaped. "E9" gives 14 * 16
  // + 9 = 233, while "2F" gives -1 and so cannot turn into a slash.
  return high >= 8 && low >= 0 ? high * 16 + low : -1;
}

bool mayHoldMark(std::string_view text) { return text.find(kMark) != std::string_view::npos; }

}  // namespace

size_t utf8CharLength(std::string_view text, size_t at) {
  const unsigned char c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) return 1;
  size_t length;
  char32_t cp, least;
  if ((c & 0xE0) == 0xC0) {
    length = 2, cp = c & 0x1F, least = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    length = 3, cp = c & 0x0F, least = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    length = 4, cp = c & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (next & 0x3F);
  }
  // The bytes C0 AF decode to 0x2F, below the 0x80 that a two-byte form must reach, so this
  // overlong slash is refused.
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

std::string nameText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const size_t length = utf8CharLength(bytes, i);
    if (length == 0 || bytes.compare(i, length, kMark) == 0) {
      // A byte outside any character, or the mark itself: escaped byte by byte.
      const size_t end = i + (length == 0 ? 1 : length);
      for (; i < end; ++i) appendEscape(out, static_cast<unsigned char>(bytes[i]));
      continue;
    }
    out.append(bytes.substr(i, length));
    i += length;
  }
  return out;
}

std::string nameBytes(std::string_view text) {
  if (!mayHoldMark(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (const int byte = escapedByte(text, i); byte >= 0) {
      out += static_cast<char>(byte);
      i += kMark.size() + 2;
    } else {
      // Copying a single byte is enough for a mark without a valid escape: its second and third
      // bytes cannot start another mark, so they follow unchanged.
      out += text[i++];
    }
  }
  return out;
}

}  // namespace platform
