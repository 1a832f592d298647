// The texts of the session log: header, line encoding, escaping.
#include "engine/foundation/log/log_internal.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/text/text.h"

namespace vorn {

// Each input character is read once, so the ampersand of an added entity is not escaped again;
// calling this on already escaped text would turn "&lt;" into "&amp;lt;".
std::string escapeLogHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace logdetail {

void cutToUnits(std::string& text, size_t maxUnits) {
  size_t units = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80) continue;               // continuation byte
    size_t need = (c & 0xF8) == 0xF0 ? 2 : 1;       // a surrogate pair
    // Checked only at a character's first byte, so the cut never splits a character or a surrogate
    // pair: with maxUnits 3, "ab" plus a four-byte character needs 2 + 2 units and is cut to "ab".
    if (units + need > maxUnits) {
      text.resize(i);
      return;
    }
    units += need;
  }
}

std::string toLogFileBytes(std::string_view utf8) {
  std::string crlf;
  crlf.reserve(utf8.size() + 16);
  for (char c : utf8) {
    // Callers pass bare LF ends; a CRLF already in the text would come out as CR CR LF.
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  std::string bytes;
  if (utf8ToUtf16leBytes(crlf, bytes) != kConvOk)
    (void)utf8ToUtf16leBytes(toValidUtf8(crlf), bytes);  // valid UTF-8 always converts
  return bytes;
}

std::string logHeaderBytes() {
  static const char* const kHeader =
      "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" \"http://www.w3.org/TR/html4/strict.dtd\">\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "<meta http-equiv=\"content-type\" content=\"text/html; charset=utf-16\">\n"
      "<title>Log File</title>\n"
      "</head>\n";
  // The byte-order mark is joined on after the conversion, since FF and FE are not valid UTF-8
  // input.
  return std::string("\xFF\xFE", 2) + toLogFileBytes(kHeader);
}

}  // namespace logdetail
}  // namespace vorn
