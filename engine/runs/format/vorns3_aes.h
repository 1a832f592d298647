// The encrypted file format of every stored block and archive.
//
//   offset 0   u64  payload length L (little-endian)
//   offset 8   u16  compression level: 0 the payload is the data, 1..9 a
//                   zlib stream to inflate after decryption
//   offset 10  16 x ceil((14 + L) / 16) bytes of AES-256 cipher text of the
//              plain stream "VORNS3AES256v1" + payload + zero padding
//
// The chaining is CBC from a zero value with a resync rule: every plain byte
// enters an 8,196-byte window whose byte sum is kept; when the sum is a
// multiple of 4,096 after a byte, the block holding that byte is marked, and
// the block after a marked block is chained from zero instead of from the
// marked block's cipher text. Both directions see the same plain bytes, so
// they mark the same blocks. Stored data depends on every detail of this.
//
// AES itself is OpenSSL's (EVP): CBC runs between resync points when
// enciphering, ECB over whole pieces and the chaining done here when
// deciphering.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "engine/foundation/config/settings.h"
#include "engine/foundation/keys/secret_records.h"
#include "platform/errors.h"
#include "platform/fs/file_handle.h"
#include "platform/result_codes.h"

namespace vorn {

inline constexpr char kAesMagic[] = "VORNS3AES256v1";
constexpr size_t kAesMagicBytes = 14;
constexpr size_t kAesHeaderBytes = 10;
constexpr size_t kAesPieceBytes = 4 * 1024 * 1024;
constexpr size_t kResyncWindowBytes = 8196;
constexpr int32_t kResyncModulus = 4096;

// Results of the format functions (Windows error numbers pass through too).
constexpr int kAesOk = 0;
constexpr int kAesNoMemory = 1;
constexpr int kAesBadData = platform::kErrorInvalidData;  // wrong key, not this format, or a short payload
constexpr int kAesDiskFull = platform::kErrorDiskFull;
constexpr int kAesCancelled = -5;
constexpr int kAesCipherFailed = -7070;

using FileDigest = std::array<uint8_t, 32>;

// 10 + 16 x ceil((14 + L) / 16)
uint64_t encryptedFileSize(uint64_t payloadLength);

// The cipher context: keys, the chaining value, the resync value (zero) and
// the window. Wiped when it goes out of scope.
struct AesContext {
  AesContext();
  ~AesContext();
  AesContext(const AesContext&) = delete;
  AesContext& operator=(const AesContext&) = delete;

  struct Evp;
  std::unique_ptr<Evp> evp;
  uint8_t chain[16] = {};
  uint8_t resync[16] = {};
  int32_t windowSum = 0;
  int32_t windowPos = 0;
  uint8_t window[kResyncWindowBytes] = {};
};

// Sets the key (16, 24 or 32 bytes; a longer key uses its first 32) and
// clears the chaining value, the resync value and the window. 0, or -1 for
// a bad key length or a cipher that could not be set up.
[[nodiscard]] int aes_set_key(AesContext& ctx, const uint8_t* key, size_t keyLength);

// CBC in place over whole blocks, continuing the context's chain; the resync
// forms apply the resync rule. 0, or -1 when the length is not a multiple of
// 16 (nothing done) or the cipher failed.
[[nodiscard]] int aes_cbc_encrypt(uint8_t* buffer, size_t length, AesContext& ctx);
[[nodiscard]] int aes_cbc_decrypt(uint8_t* buffer, size_t length, AesContext& ctx);
[[nodiscard]] int aes_cbc_encrypt_resync(uint8_t* buffer, size_t length, AesContext& ctx);
[[nodiscard]] int aes_cbc_decrypt_resync(uint8_t* buffer, size_t length, AesContext& ctx);

// Progress of the long transforms goes to the run's stage reporters
// (run.sinks.backupStage and restoreStage, run_sinks.h).

struct ProgressMeter {
  const RunState* run = nullptr;
  bool enabled = false;
  bool restore = false;
  const char* stage = "";
  uint64_t total = 0;
  int last = -1;
  // Reports done x 100 / (total + 1), capped at 100 (100 for total 0), when
  // enabled, the total is over 1 MiB and the percentage changed.
  void report(uint64_t done);
};

// Writes one encrypted file to an open handle. The caller fills space() with
// up to room() payload bytes and commits them; finish() enciphers the rest
// and writes the true header (length and level) over the placeholder, so the
// header always states the bytes that were stored.
class EncryptedFileWriter {
 public:
  EncryptedFileWriter();
  ~EncryptedFileWriter();
  // 0, kAesNoMemory, -1 (cipher set-up), or the Windows error of the header write.
  // sizeHint: the expected payload size; a smaller one sizes the work space.
  // Without digests, finish has none to give (its outputs stay as they were).
  [[nodiscard]] int begin(platform::FileHandle& out, const uint8_t* key32, ProgressMeter* meter = nullptr,
            uint64_t sizeHint = kAesPieceBytes, bool digests = true);
  uint8_t* space();
  size_t room() const;
  // 0, or the Windows error of a failed write (kAesCipherFailed when the
  // cipher failed).
  [[nodiscard]] int commit(size_t n);
  [[nodiscard]] int finish(uint16_t level, FileDigest* plainDigest, FileDigest* cipherDigest);
  uint64_t payloadBytes() const;

 private:
  [[nodiscard]] int flush();
  struct State;
  std::unique_ptr<State> s_;
};

// Cipher text after the header: returns the bytes read (fewer than asked only
// at the end) or -1 after a failure (the last error says why).
using ByteSource = std::function<int64_t(uint8_t*, size_t)>;

// Reads one encrypted file from a source positioned after the header.
class EncryptedFileReader {
 public:
  EncryptedFileReader();
  ~EncryptedFileReader();
  // 0, kAesNoMemory, or -1 (cipher set-up). sizeHint: the expected cipher
  // size; a smaller one sizes the work space. The configuration (its debug
  // switch) and the run (its stop flags) are read until finish.
  [[nodiscard]] int begin(const SettingsConfig& config, const RunState& run, ByteSource source,
                          uint64_t payloadLength, const uint8_t* key32, const char* logContext,
                          ProgressMeter* meter = nullptr, uint64_t sizeHint = kAesPieceBytes);
  // The next payload bytes (n == 0 at the end): 0; kAesBadData for a wrong
  // magic; kAesCancelled when the cancel or fatal flag is set; the Windows
  // error of a failed read.
  [[nodiscard]] int next(const uint8_t*& data, size_t& n);
  // kAesBadData (Error logged) when fewer than L payload bytes came out.
  [[nodiscard]] int finish(uint16_t level, FileDigest* cipherDigest, FileDigest* plainDigest);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The header of an open encrypted file (the handle is left after it): 0, or
// the Windows error of the read (38 when the file ends inside the header).
[[nodiscard]] int readEncryptedHeader(platform::FileHandle& in, uint64_t& length, uint16_t& level);

// Warns (with the caller's log context) when a file is shorter than its
// header's payload length needs; the reading goes on regardless.
void warnShortEncryptedFile(const char* logContext, uint64_t length, uint64_t fileSize);

// The key variant (preferred first, then the other) whose key, made from the
// configuration's record key and the key chain, turns the first cipher block
// into the magic, or -1 when neither does.
int matchingKeyVariant(const SettingsConfig& config, const SettingsSecrets& secrets, const uint8_t* firstCipherBlock,
                       int keyType, int preferred);

// The forms below take the file key the caller made (getFileEncryptionKey:
// variant 0 to encrypt, the variant that reads the file to decrypt); they
// read the configuration for its debug switch and the run for its stop flags
// and stage reporters.

// The whole input handle as an encrypted file on the output handle (both at
// their starts).
[[nodiscard]] int aes_encrypt_file(const SettingsConfig& config, const RunState& run, const SecretKey& key,
                                   platform::FileHandle& in, platform::FileHandle& out, FileDigest* plainDigest,
                                   FileDigest* cipherDigest, uint16_t level, bool progress);
// The payload of the encrypted input written to the output; the header's
// level is stored in level.
[[nodiscard]] int aes_decrypt_file(const SettingsConfig& config, const RunState& run, const SecretKey& key,
                                   platform::FileHandle& in, platform::FileHandle& out, FileDigest* cipherDigest,
                                   FileDigest* plainDigest, uint16_t& level, bool progress, const char* logContext);

// The same, buffer to buffer.
[[nodiscard]] int aes_encrypt_memory(const SecretKey& key, std::span<const uint8_t> payload, uint16_t level,
                                     std::vector<uint8_t>& encrypted, FileDigest* plainDigest,
                                     FileDigest* cipherDigest);
[[nodiscard]] int aes_decrypt_memory(const SettingsConfig& config, const RunState& run, const SecretKey& key,
                                     std::span<const uint8_t> encrypted, std::vector<uint8_t>& payload,
                                     uint16_t& level, FileDigest* cipherDigest, FileDigest* plainDigest,
                                     const char* logContext);

}  // namespace vorn
