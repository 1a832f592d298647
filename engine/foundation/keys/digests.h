// SHA-256 digests and the identifiers derived from them. Every identifier the
// catalogues store is the last eight bytes of a digest read big-endian; block
// objects are named by the 64 lower-case hex digits of their digest.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vorn {

using Digest = std::array<uint8_t, 32>;
// A digest as the databases keep it: i1..i4 = bytes 0-7, 8-15, 16-23, 24-31,
// each read as a little-endian signed 64-bit number.
using DigestWords = std::array<int64_t, 4>;

// 1 on success (OpenSSL's result), 0 on failure with a zero digest.
[[nodiscard]] int sha256Digest(const void* data, uint32_t length, Digest& out);
[[nodiscard]] int sha256DigestLong(const void* data, uint64_t length, Digest& out);

// SHA-256 over data that arrives piece by piece (a file read once for
// several purposes). Any failure of the digest engine is kept: finish() then
// reports it instead of a digest of part of the data.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  bool ok() const { return ok_; }
  bool update(const void* data, size_t length);
  // True with the digest; false (zero digest) after any failure.
  [[nodiscard]] bool finish(Digest& out);

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
  bool ok_ = false;
};

// Bytes 24..31 read big-endian (byte 24 most significant); may be negative.
int64_t digestToID64(const Digest& digest);

// Case of the text hashed by stringToID64.
//   kIDExactCase: the text as it is. Used for everything that is or holds a
//     path (fs.db identifiers of files, folders and links: pathID64 and
//     folderID64 in fs_db.h), so two names that differ only in case stay two
//     catalogue entries, and for the winsvc session text.
//   kIDUpperCase: ASCII letters a-z upper-cased first. Only for texts that are
//     not paths: VSS writer names (fs.db VSS table, the writer inventory) and
//     the account + organization text of the default billing code.
enum IDCase : int { kIDExactCase = 0, kIDUpperCase = 1 };

// The identifier of a UTF-8 text: SHA-256 over its UTF-16LE bytes (no
// terminator). 0 with id (and the digest when asked), or 1113 when the text is
// not valid UTF-8 (id 0, zero digest).
int stringToID64(std::string_view text, IDCase mode, int64_t& id, Digest* digest = nullptr);

// 64 lower-case hex digits.
std::string digestToHex(const Digest& digest);

DigestWords digestToWords(const Digest& digest);
Digest wordsToDigest(const DigestWords& words);

// SHA-256 of a file from its 20th byte on (the first 19 are left out). 0 (a
// missing or empty file gives the zero digest), -1 when it cannot be opened,
// -2 when nothing can be read from it.
[[nodiscard]] int sha256File(const std::string& path, Digest& out);

}  // namespace vorn
