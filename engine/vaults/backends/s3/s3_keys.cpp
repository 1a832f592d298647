// Object names of an S3 slot as they are stored. Where the computer or
// domain name holds characters that S3 services treat unevenly, the slot's
// names are stored percent-encoded; every operation of the slot, through
// either client, passes its names through the same mark, so what one client
// stored the other finds.
#include "engine/foundation/log/logger.h"
#include "engine/foundation/text/text.h"
#include "engine/vaults/backends/s3/s3_vault.h"
#include "platform/errors.h"

namespace vorn {

namespace {

bool keptAsIs(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' || c == '(' ||
         c == ')' || c == '*' || c == '-' || c == '.' || c == '/' || c == '_' || c == '~';
}

}  // namespace

int s3_encode_key(std::string& destination, std::string_view source, size_t destinationSize) {
  if (!isValidUtf8(source)) return 0;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(source.size());
  for (unsigned char c : source) {
    if (keptAsIs(c)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  // The encoded text is ASCII: one unit per byte, and room for the end mark.
  if (encoded.size() >= destinationSize) return 0;
  destination = std::move(encoded);
  return 1;
}

std::string s3_decode_key(std::string_view source) {
  std::string decoded;
  decoded.reserve(source.size());
  for (size_t i = 0; i < source.size(); ++i) {
    const int high = source[i] == '%' && i + 2 < source.size() ? hexDigitValue(source[i + 1]) : -1;
    const int low = high >= 0 ? hexDigitValue(source[i + 2]) : -1;
    if (low >= 0) {
      decoded += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      decoded += source[i];
    }
  }
  return decoded;
}

bool s3_names_need_encoding(const SettingsConfig& config) {
  for (const std::string* name : {&config.computer, &config.domain}) {
    std::string encoded;
    if (s3_encode_key(encoded, *name, kS3KeyUnits) == 1 && encoded != *name) return true;
  }
  return false;
}

int s3_stored_name(const Settings& settings, int slot, const std::string& name, std::string& stored,
                   const char* command) {
  if (!s3_encode_keys(settings, slot)) {
    stored = name;
    return 0;
  }
  if (s3_encode_key(stored, name, kS3KeyUnits) == 1) return 0;
  logMessage(nullptr, kLogError, "%s: MSDN error %d encountered in %s command preparation.",
             settings.config.rname[static_cast<size_t>(slot)].c_str(),
             static_cast<int>(platform::kErrorNoUnicodeTranslation), command);
  return static_cast<int>(platform::kErrorNoUnicodeTranslation);
}

void s3_listed_names(const Settings& settings, int slot, std::vector<webstor::WsObject>& objects) {
  if (!s3_encode_keys(settings, slot)) return;
  for (webstor::WsObject& object : objects) object.key = s3_decode_key(object.key);
}

}  // namespace vorn
