#include "engine/foundation/text/output_helpers.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace vorn {

namespace {

// 54 input bytes make one 72-character line.
constexpr size_t kLineBytes = 54;
constexpr size_t kLinesPerRead = 1024;

}  // namespace

void printHex(std::string_view label, const void* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string line(label);
  line += " : ";
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < count; ++i) {
    line += kDigits[p[i] >> 4];
    line += kDigits[p[i] & 0x0F];
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

int base64EncodeFile(const std::string& inputPath, const std::string& outputPath) {
  std::ifstream in(inputPath, std::ios::binary);
  if (!in) return -1;
  std::ofstream out(outputPath, std::ios::binary | std::ios::trunc);
  if (!out) return -2;
  std::string chunk(kLineBytes * kLinesPerRead, '\0');
  unsigned char encoded[kLineBytes / 3 * 4 + 1];
  for (;;) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    size_t got = static_cast<size_t>(in.gcount());
    if (in.bad()) return -3;
    for (size_t at = 0; at < got; at += kLineBytes) {
      size_t n = std::min(kLineBytes, got - at);
      int len = EVP_EncodeBlock(encoded, reinterpret_cast<const unsigned char*>(chunk.data() + at), static_cast<int>(n));
      out.write(reinterpret_cast<const char*>(encoded), len);
      out.write("\r\n", 2);
    }
    if (!out) return -3;
    if (got < chunk.size()) break;
  }
  out.close();
  return out.fail() ? -3 : 0;
}

}  // namespace vorn
