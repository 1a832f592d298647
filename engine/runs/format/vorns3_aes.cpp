#include "platform/result_codes.h"
#include "engine/runs/format/vorns3_aes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <new>

#include "engine/foundation/config/stop_request.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/keys/secret_records.h"
#include "engine/foundation/config/secure_wipe.h"
#include "platform/errors.h"

namespace vorn {

namespace {

constexpr size_t kBlock = 16;
// EVP takes int lengths: long buffers go through in slices of this size.
constexpr size_t kEvpSlice = size_t{1} << 30;

size_t roundUp16(size_t n) { return (n + kBlock - 1) & ~(kBlock - 1); }

struct CipherCtx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  CipherCtx() = default;
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
};

// SHA-256 through EVP.
// A digest nobody asked for (a null output in the buffer forms) is not
// computed at all.
class Sha256 {
 public:
  explicit Sha256(bool wanted = true) : md_(wanted ? EVP_MD_CTX_new() : nullptr) {
    if (md_) EVP_DigestInit_ex(md_, EVP_sha256(), nullptr);
  }
  ~Sha256() { EVP_MD_CTX_free(md_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const uint8_t* p, size_t n) {
    if (n && md_) EVP_DigestUpdate(md_, p, n);
  }
  void finish(FileDigest* out) {
    if (!md_) return;
    FileDigest d{};
    unsigned len = 0;
    EVP_DigestFinal_ex(md_, d.data(), &len);
    if (out) *out = d;
  }

 private:
  EVP_MD_CTX* md_;
};

const EVP_CIPHER* cbcFor(size_t keyLength) {
  return keyLength == 16 ? EVP_aes_128_cbc() : keyLength == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
}
const EVP_CIPHER* ecbFor(size_t keyLength) {
  return keyLength == 16 ? EVP_aes_128_ecb() : keyLength == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
}

// Runs the context's cipher (CBC from iv, or ECB with iv null) from in to out.
bool runCipher(EVP_CIPHER_CTX* c, const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t len) {
  if (iv && EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv, -1) != 1) return false;
  while (len > 0) {
    const size_t part = std::min(len, kEvpSlice);
    int done = 0;
    if (EVP_CipherUpdate(c, out, &done, in, static_cast<int>(part)) != 1 || static_cast<size_t>(done) != part) {
      return false;
    }
    in += part;
    out += part;
    len -= part;
  }
  return true;
}

void xor16(uint8_t* dst, const uint8_t* src) {
  uint64_t a[2], b[2];
  std::memcpy(a, dst, 16);
  std::memcpy(b, src, 16);
  a[0] ^= b[0];
  a[1] ^= b[1];
  std::memcpy(dst, a, 16);
}

// The window's running state, held in locals while a run of blocks is fed
// and written back to the context afterwards.
struct Window {
  AesContext& ctx;
  int32_t sum;
  int32_t pos;
  explicit Window(AesContext& c) : ctx(c), sum(c.windowSum), pos(c.windowPos) {}
  ~Window() {
    ctx.windowSum = sum;
    ctx.windowPos = pos;
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Feeds one block's plain bytes; true when the sum was a multiple of 4,096
  // after any of them (the sum is never negative).
  inline bool feed(const uint8_t* p) {
#if defined(__SSE2__)
    if (pos + kBlock <= kResyncWindowBytes) return feedNoWrap(p);
#endif
    bool marked = false;
    for (size_t i = 0; i < kBlock; ++i) {
      sum += static_cast<int32_t>(p[i]) - static_cast<int32_t>(ctx.window[pos]);
      ctx.window[pos] = p[i];
      if (++pos == static_cast<int32_t>(kResyncWindowBytes)) pos = 0;
      marked |= (sum & (kResyncModulus - 1)) == 0;
    }
    return marked;
  }

#if defined(__SSE2__)
  // Sixteen bytes at once: the differences (new byte minus the byte it
  // replaces) become prefix sums in 16-bit lanes, which cannot overflow
  // (|prefix| <= 16 x 255, plus the sum modulo 4,096); a lane whose running
  // sum is a multiple of 4,096 marks the block (4,096 divides 65,536, so the
  // test holds in 16-bit arithmetic). The block total comes from byte sums,
  // off the prefix computation, so consecutive blocks overlap.
  inline bool feedNoWrap(const uint8_t* p) {
    uint8_t* w = ctx.window + pos;
    const __m128i zero = _mm_setzero_si128();
    const __m128i pv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i wv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
    const __m128i sp = _mm_sad_epu8(pv, zero), sw = _mm_sad_epu8(wv, zero);
    const int32_t firstHalf = _mm_cvtsi128_si32(sp) - _mm_cvtsi128_si32(sw);
    const int32_t total = firstHalf + _mm_extract_epi16(sp, 4) - _mm_extract_epi16(sw, 4);
    __m128i lo = _mm_sub_epi16(_mm_unpacklo_epi8(pv, zero), _mm_unpacklo_epi8(wv, zero));
    __m128i hi = _mm_sub_epi16(_mm_unpackhi_epi8(pv, zero), _mm_unpackhi_epi8(wv, zero));
    lo = _mm_add_epi16(lo, _mm_slli_si128(lo, 2));
    hi = _mm_add_epi16(hi, _mm_slli_si128(hi, 2));
    lo = _mm_add_epi16(lo, _mm_slli_si128(lo, 4));
    hi = _mm_add_epi16(hi, _mm_slli_si128(hi, 4));
    lo = _mm_add_epi16(lo, _mm_slli_si128(lo, 8));
    hi = _mm_add_epi16(hi, _mm_slli_si128(hi, 8));
    const __m128i base = _mm_set1_epi16(static_cast<int16_t>(sum & (kResyncModulus - 1)));
    hi = _mm_add_epi16(hi, _mm_set1_epi16(static_cast<int16_t>(firstHalf)));
    const __m128i low12 = _mm_set1_epi16(kResyncModulus - 1);
    const __m128i hitLo = _mm_cmpeq_epi16(_mm_and_si128(_mm_add_epi16(lo, base), low12), zero);
    const __m128i hitHi = _mm_cmpeq_epi16(_mm_and_si128(_mm_add_epi16(hi, base), low12), zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), pv);
    sum += total;
    pos += static_cast<int32_t>(kBlock);
    if (pos == static_cast<int32_t>(kResyncWindowBytes)) pos = 0;
    return _mm_movemask_epi8(_mm_or_si128(hitLo, hitHi)) != 0;
  }
#endif
};

}  // namespace

struct AesContext::Evp {
  CipherCtx cbcEncrypt, cbcDecrypt, ecbDecrypt;
  bool keyed = false;
};

AesContext::AesContext() : evp(std::make_unique<Evp>()) {}

AesContext::~AesContext() {
  secureWipe(chain, sizeof chain);
  secureWipe(window, sizeof window);
  windowSum = 0;
}

uint64_t encryptedFileSize(uint64_t payloadLength) {
  return kAesHeaderBytes + roundUp16(static_cast<size_t>(kAesMagicBytes + payloadLength));
}

int aes_set_key(AesContext& ctx, const uint8_t* key, size_t keyLength) {
  if (keyLength > 32) keyLength = 32;
  if (!key || (keyLength != 16 && keyLength != 24 && keyLength != 32)) return -1;
  AesContext::Evp& e = *ctx.evp;
  e.keyed = e.cbcEncrypt.c && e.cbcDecrypt.c && e.ecbDecrypt.c &&
            EVP_CipherInit_ex(e.cbcEncrypt.c, cbcFor(keyLength), nullptr, key, ctx.resync, 1) == 1 &&
            EVP_CipherInit_ex(e.cbcDecrypt.c, cbcFor(keyLength), nullptr, key, ctx.resync, 0) == 1 &&
            EVP_CipherInit_ex(e.ecbDecrypt.c, ecbFor(keyLength), nullptr, key, nullptr, 0) == 1;
  if (!e.keyed) return -1;
  EVP_CIPHER_CTX_set_padding(e.cbcEncrypt.c, 0);
  EVP_CIPHER_CTX_set_padding(e.cbcDecrypt.c, 0);
  EVP_CIPHER_CTX_set_padding(e.ecbDecrypt.c, 0);
  std::memset(ctx.chain, 0, sizeof ctx.chain);
  std::memset(ctx.resync, 0, sizeof ctx.resync);
  std::memset(ctx.window, 0, sizeof ctx.window);
  ctx.windowSum = 0;
  ctx.windowPos = 0;
  return 0;
}

namespace {

// A thread's cipher context, keyed once and kept while the key stays the
// same: a block deciphered with the key of the block before costs no key
// schedule and no cipher set-up of its own. Each use starts from the state
// a freshly keyed context has (chaining value, resync value and window all
// zero). A use while the thread's context is already lent out (none today)
// gets a context of its own.
class KeptCipher {
 public:
  KeptCipher() = default;
  KeptCipher(const KeptCipher&) = delete;
  KeptCipher& operator=(const KeptCipher&) = delete;
  ~KeptCipher() { secureWipe(key_, sizeof key_); }

  // The context keyed with the 32-byte key, or null when it cannot be set up.
  AesContext* lend(const uint8_t* key) {
    if (lent_) return nullptr;
    if (!keyed_ || CRYPTO_memcmp(key_, key, sizeof key_) != 0) {
      keyed_ = false;
      if (aes_set_key(ctx_, key, sizeof key_) != 0) return nullptr;
      std::memcpy(key_, key, sizeof key_);
      keyed_ = true;
    } else {
      std::memset(ctx_.chain, 0, sizeof ctx_.chain);
      std::memset(ctx_.resync, 0, sizeof ctx_.resync);
      std::memset(ctx_.window, 0, sizeof ctx_.window);
      ctx_.windowSum = 0;
      ctx_.windowPos = 0;
    }
    lent_ = true;
    return &ctx_;
  }
  // A use whose cipher failed leaves the context to be keyed afresh.
  void giveBack(bool sound) {
    keyed_ = keyed_ && sound;
    // What the use left of the plain text in the chain and window goes.
    secureWipe(ctx_.chain, sizeof ctx_.chain);
    secureWipe(ctx_.window, sizeof ctx_.window);
    lent_ = false;
  }

 private:
  AesContext ctx_;
  uint8_t key_[32] = {};
  bool keyed_ = false;
  bool lent_ = false;
};

// The thread's kept context for the length of a scope, or a context keyed
// for this use alone when the thread's is lent out already.
class KeyedCipher {
 public:
  explicit KeyedCipher(const uint8_t* key) {
    thread_local KeptCipher kept;
    ctx_ = kept.lend(key);
    if (ctx_ != nullptr) {
      kept_ = &kept;
      return;
    }
    own_ = std::make_unique<AesContext>();
    if (aes_set_key(*own_, key, 32) == 0) ctx_ = own_.get();
  }
  ~KeyedCipher() {
    if (kept_ != nullptr) kept_->giveBack(sound_);
  }
  // The cipher failed in this use: the kept context is keyed again before
  // its next.
  void failed() { sound_ = false; }
  KeyedCipher(const KeyedCipher&) = delete;
  KeyedCipher& operator=(const KeyedCipher&) = delete;
  // Null when the cipher could not be set up.
  AesContext* get() const { return ctx_; }

 private:
  AesContext* ctx_ = nullptr;
  KeptCipher* kept_ = nullptr;
  std::unique_ptr<AesContext> own_;
  bool sound_ = true;
};

}  // namespace

int aes_cbc_encrypt(uint8_t* buffer, size_t length, AesContext& ctx) {
  if (length % kBlock != 0 || !ctx.evp->keyed) return -1;
  if (length == 0) return 0;
  if (!runCipher(ctx.evp->cbcEncrypt.c, ctx.chain, buffer, buffer, length)) return -1;
  std::memcpy(ctx.chain, buffer + length - kBlock, kBlock);
  return 0;
}

int aes_cbc_decrypt(uint8_t* buffer, size_t length, AesContext& ctx) {
  if (length % kBlock != 0 || !ctx.evp->keyed) return -1;
  if (length == 0) return 0;
  uint8_t next[kBlock];
  std::memcpy(next, buffer + length - kBlock, kBlock);
  if (!runCipher(ctx.evp->cbcDecrypt.c, ctx.chain, buffer, buffer, length)) return -1;
  std::memcpy(ctx.chain, next, kBlock);
  return 0;
}

int aes_cbc_encrypt_resync(uint8_t* buffer, size_t length, AesContext& ctx) {
  if (length % kBlock != 0 || !ctx.evp->keyed) return -1;
  // Plain CBC between resync points: a run of blocks ends with a marked
  // block, after which the chain restarts from the resync value.
  const size_t blocks = length / kBlock;
  size_t runStart = 0;
  Window window(ctx);
  for (size_t b = 0; b < blocks; ++b) {
    if (!window.feed(buffer + b * kBlock)) continue;
    if (aes_cbc_encrypt(buffer + runStart * kBlock, (b + 1 - runStart) * kBlock, ctx) != 0) return -1;
    std::memcpy(ctx.chain, ctx.resync, kBlock);
    runStart = b + 1;
  }
  if (runStart < blocks && aes_cbc_encrypt(buffer + runStart * kBlock, (blocks - runStart) * kBlock, ctx) != 0) {
    return -1;
  }
  return 0;
}

namespace {

// Deciphers whole blocks from in to out (distinct buffers) with the resync
// rule: AES over every block at once, then the chaining in stream order.
bool decipherResync(AesContext& ctx, const uint8_t* in, uint8_t* out, size_t length) {
  if (!runCipher(ctx.evp->ecbDecrypt.c, nullptr, in, out, length)) return false;
  if (length == 0) return true;
  Window window(ctx);
  const uint8_t* chain = ctx.chain;
  uint8_t last[kBlock];
  for (size_t off = 0; off < length; off += kBlock) {
    xor16(out + off, chain);
    chain = window.feed(out + off) ? ctx.resync : in + off;
  }
  std::memcpy(last, chain, kBlock);  // chain may point into ctx.chain itself
  std::memcpy(ctx.chain, last, kBlock);
  return true;
}

// Enciphers n plain-stream bytes in place (zero-padded to whole blocks; the
// buffer has the room) and adds them to the digests. The padded length, or 0
// when the cipher failed.
size_t encipherPiece(AesContext& ctx, Sha256& plain, Sha256& cipher, uint8_t* buf, size_t n) {
  const size_t padded = roundUp16(n);
  std::memset(buf + n, 0, padded - n);
  plain.update(buf, n);
  if (aes_cbc_encrypt_resync(buf, padded, ctx) != 0) return 0;
  cipher.update(buf, padded);
  return padded;
}

void debugLine(const SettingsConfig& config, const char* fmt, unsigned long long a, unsigned long long b) {
  if (config.debug) logMessage(nullptr, -kLogDebug, fmt, a, b);
}

uint32_t lastErrorOr(uint32_t fallback) {
  uint32_t e = platform::getLastError();
  return e ? e : fallback;
}

}  // namespace

void warnShortEncryptedFile(const char* logContext, uint64_t length, uint64_t fileSize) {
  if (fileSize < 24 || fileSize - 24 < length) {
    logMessage(logContext, kLogWarning,
               "AES256 decryption error, expecting %llu+ bytes but file contains %llu bytes.  Will try to recover file "
               "regardless.",
               static_cast<unsigned long long>(length + 24), static_cast<unsigned long long>(fileSize));
  }
}

namespace {

uint16_t getLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint64_t getLe64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
void putHeader(uint8_t* p, uint64_t length, uint16_t level) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(length >> (8 * i));
  p[8] = static_cast<uint8_t>(level);
  p[9] = static_cast<uint8_t>(level >> 8);
}

// The payload came out shorter than the header says: 13, with the Error.
int payloadShort(const SettingsConfig& config, const char* logContext, uint64_t length, uint64_t written,
                 uint16_t level) {
  if (config.debug) {
    logMessage(nullptr, -kLogDebug,
               "          decrypt(%llx,%llx): resultant file size is not correct, likely cause is input file is corrupt "
               "(orig size=%llu, size written=%llu)",
               0ULL, 0ULL, static_cast<unsigned long long>(length), static_cast<unsigned long long>(written));
  }
  logMessage(logContext, kLogError,
             "Truncated or corrupted input data! Decrypted resultant file size is not correct (orig size=%llu, size "
             "written=%llu), type %u",
             static_cast<unsigned long long>(length), static_cast<unsigned long long>(written),
             static_cast<unsigned>(level));
  platform::setLastError(platform::kErrorInvalidData);
  return kAesBadData;
}

// One piece of work space (a multiple of 16 bytes) and a block of padding
// room, sized to the data when that is smaller than a piece and not
// zero-filled; what was used is wiped when it goes.
struct PieceBuffer {
  std::unique_ptr<uint8_t[]> bytes;
  size_t capacity = 0;
  size_t used = 0;
  PieceBuffer() = default;
  PieceBuffer(const PieceBuffer&) = delete;
  PieceBuffer& operator=(const PieceBuffer&) = delete;
  ~PieceBuffer() { secureWipe(bytes.get(), used); }
  void allocate(uint64_t sizeHint) {
    capacity = static_cast<size_t>(std::min<uint64_t>(kAesPieceBytes, std::max<uint64_t>(kBlock, sizeHint)));
    capacity = roundUp16(capacity);
    bytes = std::make_unique_for_overwrite<uint8_t[]>(capacity + kBlock);
  }
  uint8_t* data() { return bytes.get(); }
  void touched(size_t n) { used = std::max(used, n); }
};

}  // namespace

int aes_cbc_decrypt_resync(uint8_t* buffer, size_t length, AesContext& ctx) {
  if (length % kBlock != 0 || !ctx.evp->keyed) return -1;
  std::vector<uint8_t> cipherCopy(buffer, buffer + length);
  return decipherResync(ctx, cipherCopy.data(), buffer, length) ? 0 : -1;
}

void ProgressMeter::report(uint64_t done) {
  if (!enabled || !run || total <= 0x100000) return;
  const int pct = static_cast<int>(std::min<uint64_t>(100, done * 100 / (total + 1)));
  if (pct == last) return;
  last = pct;
  StageReporter r = restore ? run->sinks.restoreStage : run->sinks.backupStage;
  if (r) r(*run, stage, pct);
}

// ---- writer ----

struct EncryptedFileWriter::State {
  explicit State(bool digests = true) : plain(digests), cipher(digests) {}
  platform::FileHandle* out = nullptr;
  AesContext ctx;
  Sha256 plain, cipher;
  PieceBuffer buf;
  size_t fill = 0;
  uint64_t payload = 0;
  uint64_t written = kAesHeaderBytes;
  ProgressMeter* meter = nullptr;
};

EncryptedFileWriter::EncryptedFileWriter() : s_(std::make_unique<State>()) {}
EncryptedFileWriter::~EncryptedFileWriter() = default;

int EncryptedFileWriter::begin(platform::FileHandle& out, const uint8_t* key32, ProgressMeter* meter,
                               uint64_t sizeHint, bool digests) {
  try {
    s_ = std::make_unique<State>(digests);
    s_->buf.allocate(sizeHint + kAesMagicBytes);
  } catch (const std::bad_alloc&) {
    return kAesNoMemory;
  }
  if (aes_set_key(s_->ctx, key32, 32) != 0) return -1;
  s_->out = &out;
  s_->meter = meter;
  const uint8_t placeholder[kAesHeaderBytes] = {};
  if (!out.write(placeholder, sizeof placeholder)) return static_cast<int>(lastErrorOr(platform::kErrorGenFailure));
  std::memcpy(s_->buf.data(), kAesMagic, kAesMagicBytes);
  s_->fill = kAesMagicBytes;
  s_->buf.touched(s_->fill);
  return 0;
}

uint8_t* EncryptedFileWriter::space() { return s_->buf.data() + s_->fill; }
size_t EncryptedFileWriter::room() const { return s_->buf.capacity - s_->fill; }
uint64_t EncryptedFileWriter::payloadBytes() const { return s_->payload; }

int EncryptedFileWriter::commit(size_t n) {
  s_->fill += n;
  s_->payload += n;
  s_->buf.touched(s_->fill);
  return s_->fill == s_->buf.capacity ? flush() : 0;
}

int EncryptedFileWriter::flush() {
  if (s_->fill == 0) return 0;
  if (s_->meter) s_->meter->report(s_->written);
  const size_t padded = encipherPiece(s_->ctx, s_->plain, s_->cipher, s_->buf.data(), s_->fill);
  if (padded == 0) return kAesCipherFailed;
  s_->buf.touched(padded);
  s_->fill = 0;
  if (!s_->out->write(s_->buf.data(), padded)) return static_cast<int>(lastErrorOr(platform::kErrorGenFailure));
  s_->written += padded;
  return 0;
}

int EncryptedFileWriter::finish(uint16_t level, FileDigest* plainDigest, FileDigest* cipherDigest) {
  if (int rc = flush(); rc != 0) return rc;
  uint8_t header[kAesHeaderBytes];
  putHeader(header, s_->payload, level);
  if (!s_->out->writeAt(header, sizeof header, 0)) return static_cast<int>(lastErrorOr(platform::kErrorGenFailure));
  s_->plain.finish(plainDigest);
  s_->cipher.finish(cipherDigest);
  return 0;
}

// ---- reader ----

struct EncryptedFileReader::State {
  const SettingsConfig* config = nullptr;
  const RunState* run = nullptr;
  ByteSource source;
  AesContext ctx;
  Sha256 plain, cipher;
  PieceBuffer in, out;
  uint64_t length = 0;
  uint64_t written = 0;
  uint64_t readBytes = kAesHeaderBytes;
  bool first = true;
  bool ended = false;
  const char* logContext = nullptr;
  ProgressMeter* meter = nullptr;
};

EncryptedFileReader::EncryptedFileReader() : s_(std::make_unique<State>()) {}
EncryptedFileReader::~EncryptedFileReader() = default;

int EncryptedFileReader::begin(const SettingsConfig& config, const RunState& run, ByteSource source,
                               uint64_t payloadLength, const uint8_t* key32, const char* logContext,
                               ProgressMeter* meter, uint64_t sizeHint) {
  State& s = *s_;
  try {
    s.in.allocate(sizeHint);
    s.out.allocate(sizeHint);
  } catch (const std::bad_alloc&) {
    return kAesNoMemory;
  }
  if (aes_set_key(s.ctx, key32, 32) != 0) return -1;
  s.config = &config;
  s.run = &run;
  s.source = std::move(source);
  s.length = payloadLength;
  s.logContext = logContext;
  s.meter = meter;
  return 0;
}

int EncryptedFileReader::next(const uint8_t*& data, size_t& n) {
  State& s = *s_;
  n = 0;
  while (!s.ended) {
    const int64_t got = s.source(s.in.data(), s.in.capacity);
    if (got < 0) return static_cast<int>(lastErrorOr(platform::kErrorGenFailure));
    if (got == 0) {
      s.ended = true;
      break;
    }
    if (stopRequested(*s.run)) {
      debugLine(*s.config,
                "          decrypt(%llx,%llx): aborting due to external interrupt or prior fatal errors", 0, 0);
      return kAesCancelled;
    }
    s.readBytes += static_cast<uint64_t>(got);
    if (s.meter) s.meter->report(s.readBytes);
    const size_t count = static_cast<size_t>(got);
    s.cipher.update(s.in.data(), count);
    const size_t padded = roundUp16(count);
    std::memset(s.in.data() + count, 0, padded - count);
    s.out.touched(padded);
    if (!decipherResync(s.ctx, s.in.data(), s.out.data(), padded)) return kAesCipherFailed;
    s.plain.update(s.out.data(), padded);
    size_t skip = 0;
    if (s.first) {
      s.first = false;
      if (std::memcmp(s.out.data(), kAesMagic, kAesMagicBytes) != 0) {
        debugLine(*s.config,
                  "          decrypt(%llx,%llx): bad encryption key, file not encrypted, or file is corrupt", 0, 0);
        platform::setLastError(platform::kErrorInvalidData);
        return kAesBadData;
      }
      skip = kAesMagicBytes;
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(padded - skip, s.length - s.written));
    s.written += take;
    if (take > 0) {
      data = s.out.data() + skip;
      n = take;
      return 0;
    }
  }
  return 0;
}

int EncryptedFileReader::finish(uint16_t level, FileDigest* cipherDigest, FileDigest* plainDigest) {
  State& s = *s_;
  s.cipher.finish(cipherDigest);
  s.plain.finish(plainDigest);
  return s.written == s.length ? 0 : payloadShort(*s.config, s.logContext, s.length, s.written, level);
}

int readEncryptedHeader(platform::FileHandle& in, uint64_t& length, uint16_t& level) {
  uint8_t header[kAesHeaderBytes];
  const int64_t got = in.read(header, sizeof header);
  if (got != static_cast<int64_t>(sizeof header)) {
    return static_cast<int>(got < 0 ? lastErrorOr(platform::kErrorGenFailure) : platform::kErrorHandleEof);
  }
  length = getLe64(header);
  level = getLe16(header + 8);
  return 0;
}

int matchingKeyVariant(const SettingsConfig& config, const SettingsSecrets& secrets, const uint8_t* firstCipherBlock,
                       int keyType, int preferred) {
  const int order[2] = {preferred ? 1 : 0, preferred ? 0 : 1};
  SecretKey tried;
  for (int i = 0; i < 2; ++i) {
    SecretKey key;
    getFileEncryptionKey(config, secrets, key, keyType, order[i]);
    if (i == 1 && std::memcmp(key.data(), tried.data(), 32) == 0) break;  // the variants give one key
    std::memcpy(tried.data(), key.data(), 32);
    KeyedCipher cipher(key.data());
    uint8_t plain[kBlock];
    if (cipher.get() == nullptr || !runCipher(cipher.get()->evp->ecbDecrypt.c, nullptr, firstCipherBlock, plain, kBlock)) {
      cipher.failed();
      return -1;
    }
    const bool match = std::memcmp(plain, kAesMagic, kAesMagicBytes) == 0;
    secureWipe(plain, sizeof plain);
    if (match) return order[i];
  }
  return -1;
}

int aes_encrypt_file(const SettingsConfig& config, const RunState& run, const SecretKey& key,
                     platform::FileHandle& in, platform::FileHandle& out, FileDigest* plainDigest,
                     FileDigest* cipherDigest, uint16_t level, bool progress) {
  try {
    uint64_t size = 0;
    if (!in.size(size)) {
      debugLine(config, "          encrypt(%llx,%llx): file size ERROR", 0, 0);
      return static_cast<int>(lastErrorOr(platform::kErrorGenFailure));
    }
    ProgressMeter meter{&run, progress, false, "encrypting", size};
    EncryptedFileWriter writer;
    if (int rc = writer.begin(out, key.data(), &meter, size, plainDigest || cipherDigest); rc != 0) return rc;
    for (;;) {
      const int64_t got = in.read(writer.space(), writer.room());
      if (got < 0) return static_cast<int>(lastErrorOr(platform::kErrorGenFailure));
      if (got == 0) break;
      if (int rc = writer.commit(static_cast<size_t>(got)); rc != 0) return rc;
    }
    return writer.finish(level, plainDigest, cipherDigest);
  } catch (const std::bad_alloc&) {
    return kAesNoMemory;
  } catch (const std::exception& e) {
    logMessage(nullptr, -kLogDebug, "TRAP in aes_encrypt_file: %s", e.what());
    return platform::code(platform::Result::Exception);
  }
}

namespace {
int decryptLoop(const SettingsConfig& config, EncryptedFileReader& reader,
                const std::function<bool(const uint8_t*, size_t)>& sink, uint16_t level, FileDigest* cipherDigest,
                FileDigest* plainDigest) {
  for (;;) {
    const uint8_t* data = nullptr;
    size_t n = 0;
    if (int rc = reader.next(data, n); rc != 0) return rc;
    if (n == 0) break;
    if (!sink(data, n)) {
      debugLine(config, "          decrypt(%llx,%llx): write(3) ERROR", 0, 0);
      return static_cast<int>(lastErrorOr(platform::kErrorGenFailure));
    }
  }
  return reader.finish(level, cipherDigest, plainDigest);
}
}  // namespace

int aes_decrypt_file(const SettingsConfig& config, const RunState& run, const SecretKey& key,
                     platform::FileHandle& in, platform::FileHandle& out, FileDigest* cipherDigest,
                     FileDigest* plainDigest, uint16_t& level, bool progress, const char* logContext) {
  try {
    uint64_t length = 0, size = 0;
    if (int rc = readEncryptedHeader(in, length, level); rc != 0) return rc;
    if (in.size(size)) warnShortEncryptedFile(logContext, length, size);
    ProgressMeter meter{&run, progress, true, "decrypting", length};
    EncryptedFileReader reader;
    ByteSource source = [&in](uint8_t* p, size_t n) { return in.read(p, n); };
    const uint64_t hint = size ? size : kAesPieceBytes;
    if (int rc = reader.begin(config, run, source, length, key.data(), logContext, &meter, hint); rc != 0) return rc;
    return decryptLoop(config, reader, [&out](const uint8_t* p, size_t n) { return out.write(p, n); }, level,
                       cipherDigest, plainDigest);
  } catch (const std::bad_alloc&) {
    return kAesNoMemory;
  } catch (const std::exception& e) {
    logMessage(nullptr, -kLogDebug, "TRAP in aes_decrypt_file: %s", e.what());
    return platform::code(platform::Result::Exception);
  }
}

int aes_encrypt_memory(const SecretKey& key, std::span<const uint8_t> payload, uint16_t level,
                       std::vector<uint8_t>& encrypted, FileDigest* plainDigest, FileDigest* cipherDigest) {
  // Every byte is written below (the header, the magic, the payload, and
  // the padding that encipherPiece zeroes): a buffer kept from an earlier
  // block is resized, never filled first.
  try {
    encrypted.resize(encryptedFileSize(payload.size()));
  } catch (const std::bad_alloc&) {
    return kAesNoMemory;
  }
  putHeader(encrypted.data(), payload.size(), level);
  uint8_t* stream = encrypted.data() + kAesHeaderBytes;
  std::memcpy(stream, kAesMagic, kAesMagicBytes);
  if (!payload.empty()) std::memcpy(stream + kAesMagicBytes, payload.data(), payload.size());
  AesContext ctx;
  Sha256 plain(plainDigest != nullptr), cipher(cipherDigest != nullptr);
  if (aes_set_key(ctx, key.data(), 32) != 0 ||
      encipherPiece(ctx, plain, cipher, stream, kAesMagicBytes + payload.size()) == 0) {
    secureWipe(encrypted);
    return kAesCipherFailed;
  }
  plain.finish(plainDigest);
  cipher.finish(cipherDigest);
  return 0;
}

int aes_decrypt_memory(const SettingsConfig& config, const RunState& run, const SecretKey& key,
                       std::span<const uint8_t> encrypted, std::vector<uint8_t>& payload, uint16_t& level,
                       FileDigest* cipherDigest, FileDigest* plainDigest, const char* logContext) {
  // The payload buffer is resized to the deciphered length without being
  // emptied first: what it held (a buffer kept from the block before) is
  // overwritten, not filled with zeros and then overwritten. A failure
  // leaves it empty.
  const auto failed = [&payload](int rc) {
    payload.clear();
    return rc;
  };
  if (encrypted.size() < kAesHeaderBytes) return failed(platform::kErrorHandleEof);
  const uint64_t length = getLe64(encrypted.data());
  level = getLe16(encrypted.data() + 8);
  warnShortEncryptedFile(logContext, length, encrypted.size());
  const uint8_t* cipher = encrypted.data() + kAesHeaderBytes;
  const size_t n = encrypted.size() - kAesHeaderBytes;
  Sha256 cipherSha(cipherDigest != nullptr), plainSha(plainDigest != nullptr);
  cipherSha.update(cipher, n);
  uint64_t written = 0;
  if (n > 0) {
    if (stopRequested(run)) return failed(kAesCancelled);
    KeyedCipher keyed(key.data());
    if (keyed.get() == nullptr) return failed(kAesCipherFailed);
    AesContext& ctx = *keyed.get();
    // The whole blocks straight from the input; a partial last block from a
    // zero-padded copy. The first block's plain text stays apart so that the
    // payload lands at the start of the caller's buffer.
    const size_t whole = n & ~(kBlock - 1);
    uint8_t tail[kBlock] = {}, first[kBlock];
    if (whole < n) std::memcpy(tail, cipher + whole, n - whole);
    const uint8_t* firstIn = whole > 0 ? cipher : tail;
    if (!decipherResync(ctx, firstIn, first, kBlock)) {
      keyed.failed();
      return failed(kAesCipherFailed);
    }
    plainSha.update(first, kBlock);
    if (std::memcmp(first, kAesMagic, kAesMagicBytes) != 0) {
      secureWipe(first, sizeof first);
      platform::setLastError(platform::kErrorInvalidData);
      return failed(kAesBadData);
    }
    const size_t rest = roundUp16(n) - kBlock;
    try {
      payload.resize(kBlock - kAesMagicBytes + rest);
    } catch (const std::bad_alloc&) {
      return failed(kAesNoMemory);
    }
    std::memcpy(payload.data(), first + kAesMagicBytes, kBlock - kAesMagicBytes);
    secureWipe(first, sizeof first);
    uint8_t* out = payload.data() + (kBlock - kAesMagicBytes);
    const size_t middle = whole > kBlock ? whole - kBlock : 0;
    bool ok = decipherResync(ctx, cipher + kBlock, out, middle);
    if (ok && whole < n && whole > 0) ok = decipherResync(ctx, tail, out + middle, kBlock);
    if (!ok) {
      keyed.failed();
      secureWipe(payload);
      return kAesCipherFailed;
    }
    plainSha.update(out, rest);
    written = std::min<uint64_t>(length, payload.size());
    if (written < payload.size()) secureWipe(payload.data() + written, payload.size() - written);
    payload.resize(static_cast<size_t>(written));
  } else {
    payload.clear();
  }
  cipherSha.finish(cipherDigest);
  plainSha.finish(plainDigest);
  if (written != length) {
    secureWipe(payload);
    return payloadShort(config, logContext, length, written, level);
  }
  return 0;
}

}  // namespace vorn
