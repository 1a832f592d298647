/*
 * Hashes memory, streamed pieces and files with SHA-256 and reshapes the 32-byte results into
 * identifiers, hex text and database words. The one-shot functions share digestOf, which reuses
 * one context per thread, while each stream and each file read owns its context. stringToID64
 * chains the conversion to UTF-16LE, the one-shot digest and digestToID64. Success codes differ:
 * the one-shot digests return 1, stringToID64 and sha256File return 0.
 */
#include "engine/foundation/keys/digests.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "engine/foundation/text/text.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

constexpr size_t kFileSkip = 19;
constexpr size_t kFileChunk = 4 * 1024 * 1024;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// SHA-256 fetched once for the process: the implicit fetch of each one-shot
// digest, with its lock and context allocation, cost more than hashing the
// short path texts that most digests here are taken over.
const EVP_MD* sha256() {
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // When the explicit fetch fails, digests fall back to the implicit one instead of failing.
  return fetched != nullptr ? fetched : EVP_sha256();
}

int digestOf(const void* data, size_t length, Digest& out) {
  out.fill(0);
  // Lives as long as the thread and is initialised again on each call, so nothing carries over
  // from an earlier digest.
  thread_local MdCtx ctx{EVP_MD_CTX_new()};
  unsigned int size = 0;
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data, length) != 1 || EVP_DigestFinal_ex(ctx.get(), out.data(), &size) != 1 ||
      size != out.size()) {
    out.fill(0);
    return 0;
  }
  return 1;
}

}  // namespace

int sha256Digest(const void* data, uint32_t length, Digest& out) { return digestOf(data, length, out); }

int sha256DigestLong(const void* data, uint64_t length, Digest& out) {
  return digestOf(data, static_cast<size_t>(length), out);
}

struct Sha256Stream::Context {
  MdCtx md{EVP_MD_CTX_new()};
};

Sha256Stream::Sha256Stream() : ctx_(std::make_unique<Context>()) {
  ok_ = ctx_->md && EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr) == 1;
}

Sha256Stream::~Sha256Stream() = default;

bool Sha256Stream::update(const void* data, size_t length) {
  // An empty piece leaves the state as it is; after one failure ok_ stays false and later pieces
  // are ignored.
  if (ok_ && length > 0) ok_ = EVP_DigestUpdate(ctx_->md.get(), data, length) == 1;
  return ok_;
}

bool Sha256Stream::finish(Digest& out) {
  out.fill(0);
  unsigned int size = 0;
  if (ok_) ok_ = EVP_DigestFinal_ex(ctx_->md.get(), out.data(), &size) == 1 && size == out.size();
  if (!ok_) out.fill(0);
  return ok_;
}

int64_t digestToID64(const Digest& digest) {
  uint64_t v = 0;
  // With bytes 24 to 29 zero, byte 30 = 1 and byte 31 = 2, the result is 258; byte 24 at 0x80 or
  // above makes it negative.
  for (size_t i = 24; i < 32; ++i) v = (v << 8) | digest[i];
  return static_cast<int64_t>(v);
}

int stringToID64(std::string_view text, IDCase mode, int64_t& id, Digest* digest) {
  id = 0;
  Digest d{};
  if (digest) digest->fill(0);
  std::string bytes;
  int rc = mode == kIDUpperCase ? utf8ToUtf16leBytes(asciiUpper(text), bytes) : utf8ToUtf16leBytes(text, bytes);
  if (rc != kConvOk) return rc;
  if (sha256DigestLong(bytes.data(), bytes.size(), d) != 1) return kConvInvalid;
  id = digestToID64(d);
  if (digest) *digest = d;
  return 0;
}

std::string digestToHex(const Digest& digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

DigestWords digestToWords(const Digest& digest) {
  DigestWords words{};
  for (size_t w = 0; w < 4; ++w) {
    uint64_t v = 0;
    // Counts down from the word's last byte so that its first ends up least significant: bytes 1,
    // 2 and six zeros give 513.
    for (size_t i = 8; i-- > 0;) v = (v << 8) | digest[w * 8 + i];
    words[w] = static_cast<int64_t>(v);
  }
  return words;
}

Digest wordsToDigest(const DigestWords& words) {
  Digest digest{};
  for (size_t w = 0; w < 4; ++w) {
    // The unsigned copy lets a negative word shift without sign bits, which makes this the exact
    // inverse of digestToWords.
    uint64_t v = static_cast<uint64_t>(words[w]);
    for (size_t i = 0; i < 8; ++i) digest[w * 8 + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  return digest;
}

int sha256File(const std::string& path, Digest& out) {
  out.fill(0);
  // The size of what the path names: a link to an empty file is an empty file.
  platform::FileInfo info = platform::statFollowingLinks(path);
  if (!info.exists || info.size == 0) return 0;
  platform::FileHandle in;
  if (in.open(path, platform::OpenMode::kRead) != 0) return -1;
  char skip[kFileSkip];
  // A file of 1 to 19 bytes is used up here, so it gets the SHA-256 of no data, not the zero
  // digest of an empty file.
  if (in.read(skip, kFileSkip) <= 0) return -2;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return -2;
  std::vector<char> buf(kFileChunk);
  for (;;) {
    const int64_t n = in.read(buf.data(), buf.size());
    if (n < 0) return -2;  // a read error is not the end of the file
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1) return -2;
  }
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &size) != 1) {
    out.fill(0);
    return -2;
  }
  return 0;
}

}  // namespace vorn
