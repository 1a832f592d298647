/*
 * Builds JSON replies as text and converts bytes to and from hexadecimal. The pair writers format
 * a whole member first and hand it to appendJsonText, the one place that checks the bound and
 * extends the reply, so a refused member leaves the reply as it was. appendJsonTree passes that
 * check twice, for the line feed and for the printed tree.
 */
#include "scheduler/support/json_text.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "engine/foundation/text/text.h"

namespace vorn::scheduler {

std::string jsonEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '/': out += "\\/"; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        // Where char is signed, bytes from 0x80 up are negative; without the cast, UTF-8 text
        // would be taken for control bytes and escaped.
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char kDigits[] = "0123456789abcdef";
          out += "\\u00";
          out += kDigits[(c >> 4) & 0x0f];
          out += kDigits[c & 0x0f];
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string hexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0f];
  }
  return out;
}

bool appendJsonText(std::string& reply, std::string_view piece) {
  // The sum may reach 131066: with 131060 characters in the reply, a piece of 6 fits and one of 7
  // is refused.
  if (reply.size() + piece.size() > kJsonReplyCapacity - 2) return false;
  reply += piece;
  return true;
}

bool appendJsonInt(std::string& reply, const char* name, int32_t value, std::string_view separator) {
  return appendJsonText(reply, "\"" + std::string(name) + "\":" + std::to_string(value) + std::string(separator));
}

bool appendJsonString(std::string& reply, const char* name, std::string_view value, std::string_view separator) {
  // Escaping comes before the bound check, so the escaped length counts: a lone line feed takes
  // two characters.
  return appendJsonText(reply,
                        "\"" + std::string(name) + "\":\"" + jsonEscape(value) + "\"" + std::string(separator));
}

bool appendJsonUInt(std::string& reply, const char* name, uint32_t value, std::string_view separator) {
  return appendJsonText(reply, "\"" + std::string(name) + "\":" + std::to_string(value) + std::string(separator));
}

bool appendJsonUInt64(std::string& reply, const char* name, uint64_t value, std::string_view separator) {
  return appendJsonText(reply, "\"" + std::string(name) + "\":" + std::to_string(value) + std::string(separator));
}

std::string hexDecode(std::string_view text) {
  const auto digit = [](char c) { return std::max(0, hexDigitValue(c)); };
  std::string out;
  out.reserve(text.size() / 2);
  // "4a" gives 4 * 16 + 10 = 74, the letter J.
  for (size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(digit(text[i]) * 16 + digit(text[i + 1]));
  return out;
}

bool appendJsonTree(std::string& reply, const cJSON* tree) {
  if (!appendJsonText(reply, "\n")) return false;
  if (!tree) return true;
  // cJSON_Print returns a heap buffer that its caller must free, here on every return path.
  std::unique_ptr<char, decltype(&std::free)> printed(cJSON_Print(tree), &std::free);
  if (!printed) return false;
  return appendJsonText(reply, printed.get());
}

}  // namespace vorn::scheduler
