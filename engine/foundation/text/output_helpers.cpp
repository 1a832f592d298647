/*
 * Writes bytes as text in two forms, hexadecimal on the console and base64 in a file. The file is
 * encoded in large chunks that hold whole lines, so memory use stays fixed whatever the input's
 * size.
 */
#include "engine/foundation/text/output_helpers.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

#include "platform/fs/file_handle.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

// 54 input bytes make one 72-character line.
constexpr size_t kLineBytes = 54;
// One read takes 54 * 1024 = 55296 bytes. As 54 is a multiple of 3, a full line needs no padding,
// and "=" can appear only on the last line.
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
  platform::FileHandle in;
  // A folder fails at its first read, as it always did, not at the open:
  // the output is still created first.
  bool folder = false;
  if (in.open(inputPath, platform::OpenMode::kRead) != 0) {
    if (!platform::statFollowingLinks(inputPath).isDir) return -1;
    folder = true;
  }
  platform::FileHandle out;
  if (out.open(outputPath, platform::OpenMode::kCreateAlways, 0666) != 0) return -2;
  if (folder) return -3;
  std::string chunk(kLineBytes * kLinesPerRead, '\0');
  std::string lines;  // the chunk's lines, written at once
  // 54 / 3 * 4 = 72 characters, and one more for the NUL that EVP_EncodeBlock appends.
  unsigned char encoded[kLineBytes / 3 * 4 + 1];
  for (;;) {
    const int64_t read = in.read(chunk.data(), chunk.size());
    if (read < 0) return -3;
    const size_t got = static_cast<size_t>(read);
    lines.clear();
    for (size_t at = 0; at < got; at += kLineBytes) {
      size_t n = std::min(kLineBytes, got - at);
      int len = EVP_EncodeBlock(encoded, reinterpret_cast<const unsigned char*>(chunk.data() + at), static_cast<int>(n));
      lines.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(len));
      lines += "\r\n";
    }
    if (!lines.empty() && !out.write(lines.data(), lines.size())) return -3;
    // A short read is taken as the end. An input of exactly 55296 bytes needs a second read, which
    // gets 0 bytes and adds no line.
    if (got < chunk.size()) break;
  }
  // An error that shows only at the close still counts as a failed write.
  return out.close() != 0 ? -3 : 0;
}

}  // namespace vorn
