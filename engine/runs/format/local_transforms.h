// Compress-then-encrypt and decrypt-then-inflate between plain files (or
// buffers) and the encrypted file format (vorns3_aes.h).
//
// Deflate is zlib's (window 15, memory level 8, default strategy). A payload
// is compressed only when the level is above 0, the input is over 256 bytes
// and the compressed stream is strictly smaller; otherwise the data is stored
// as it is with level 0 in the header.
//
// Files: the deflate stream goes straight into the encryptor and the inflate
// stream straight out of the decryptor, so no temporary copy is made in the
// cache. The output is written under a temporary name beside it and renamed
// over the target only on success: a failed, cancelled or wrong-key run
// leaves the target as it was. Blocks that fit in memory have buffer-to-buffer
// forms that touch no file at all.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/foundation/config/settings.h"
#include "engine/runs/format/vorns3_aes.h"
#include "platform/fs/file_handle.h"
#include "platform/result_codes.h"

namespace vorn {

// Results of the transforms (besides those of logFileOpenError and
// Windows errors of a failed header read), besides platform::Result::Failed
// and platform::Result::Exception.
constexpr int kTransformDecryptFailed = -4;
constexpr int kTransformEncryptFailed = -7;
constexpr int kTransformDecompressFailed = -12;

// Results of the zlib streams (zlib's own numbers where it has one).
constexpr int kZlibIoError = platform::code(platform::Result::Failed);
constexpr int kZlibStreamError = -2;
constexpr int kZlibDataError = -3;
constexpr int kZlibNoMemory = -4;
constexpr int kZlibVersionError = -6;

// Creates a folder and its missing parents (mode 0700); true when it exists
// afterwards.
[[nodiscard]] bool createFolderPath(const std::string& folder);


// ---- zlib streams ----
using ByteSink = std::function<bool(const uint8_t*, size_t)>;

// Deflate pushed piece by piece into a sink.
class Deflater {
 public:
  Deflater();
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  // 0 or a zlib result; sizeHint (the input's size) sizes the work space.
  [[nodiscard]] int begin(int level, uint64_t sizeHint = 4 * 1024 * 1024);
  [[nodiscard]] int push(const uint8_t* data, size_t n, const ByteSink& sink);
  [[nodiscard]] int finish(const ByteSink& sink);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Inflate (zlib header expected) pushed piece by piece into a sink. Bytes
// after the end of the stream are ignored.
class Inflater {
 public:
  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  [[nodiscard]] int begin(uint64_t sizeHint = 4 * 1024 * 1024);
  [[nodiscard]] int push(const uint8_t* data, size_t n, const ByteSink& sink);
  // 0 when the stream ended, else kZlibDataError (an empty input included).
  [[nodiscard]] int finish() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

[[nodiscard]] int compressBuffer(std::span<const uint8_t> input, int level, std::vector<uint8_t>& out);
[[nodiscard]] int decompressBuffer(std::span<const uint8_t> input, std::vector<uint8_t>& out);
// Between two open files, 4 MiB at a time; progress goes to the run's
// stage reporters.
[[nodiscard]] int compressFile(const RunState& run, platform::FileHandle& in, platform::FileHandle& out, int level,
                               bool progress);
[[nodiscard]] int decompressFile(const RunState& run, platform::FileHandle& in, platform::FileHandle& out,
                                 bool progress);

// ---- the transforms ----

// The key variant LocalDecryptFile tries first (0 at start; the variant that
// last matched when the first did not).
int currentKeyVariant(const RunState& run);

// The transforms make the key from the configuration and the key chain; the
// run gives the part names (part_files.h), the stop flags and the stage
// reporters, and the decryptions note in it the key variant that matched.

// Compresses (level 1..9) and encrypts the input file into outPath. 0; -1
// no memory; -7 the encryption failed (logged); or logFileOpenError's code
// for a file that cannot be opened or a volume without room (-1 input, -2
// output, -3 free space).
[[nodiscard]] int LocalEncryptFile(const SettingsConfig& config, const SettingsSecrets& secrets, const RunState& run,
                                   const std::string& inPath, const std::string& outPath, FileDigest* plainDigest,
                                   FileDigest* cipherDigest, int keyType, bool progress,
                                   const std::string& displayPath, int level, bool efs);

// Decrypts and inflates the input into outPath. 0; -1 no memory; -4 the
// decryption failed (wrong key, not this format, truncated, cancelled, a
// write error: logged); -12 the inflation failed (logged); a Windows error
// of a failed header read (38 for a file too short for one, logged as not
// encrypted); or logFileOpenError's code. A file that is not in the format
// is said to be so, never taken for a volume without room. On failure
// outPath is untouched.
[[nodiscard]] int LocalDecryptFile(const SettingsConfig& config, const SettingsSecrets& secrets, RunState& run,
                                   const std::string& inPath, const std::string& outPath, FileDigest* cipherDigest,
                                   FileDigest* plainDigest, int keyType, bool progress, bool efs,
                                   const char* logContext);

// Buffer to buffer, same rules and results.
[[nodiscard]] int LocalEncryptBuffer(const SettingsConfig& config, const SettingsSecrets& secrets,
                                     std::span<const uint8_t> input, std::vector<uint8_t>& encrypted,
                                     FileDigest* plainDigest, FileDigest* cipherDigest, int keyType, int level,
                                     const std::string& displayPath);
[[nodiscard]] int LocalDecryptBuffer(const SettingsConfig& config, const SettingsSecrets& secrets, RunState& run,
                                     std::span<const uint8_t> encrypted, std::vector<uint8_t>& plain,
                                     FileDigest* cipherDigest, FileDigest* plainDigest, int keyType,
                                     const char* logContext);

}  // namespace vorn
