#include "platform/result_codes.h"
#include "engine/runs/format/local_transforms.h"

#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/foundation/config/paths.h"
#include "engine/foundation/keys/secret_records.h"
#include "engine/foundation/config/secure_wipe.h"
#include "engine/foundation/config/own_files.h"
#include "engine/foundation/log/error_text.h"
#include "engine/foundation/log/logger.h"
#include "engine/runs/format/part_files.h"
#include "engine/runs/format/piece_deflate.h"
#include "platform/fs/create_file.h"
#include "platform/errors.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

constexpr size_t kStreamPiece = 4 * 1024 * 1024;
constexpr uint64_t kNeverCompressBelow = 256;  // inputs of at most this many bytes stay as they are
constexpr size_t kZlibSlice = size_t{1} << 30;

uint32_t lastErrorOr(uint32_t fallback) {
  uint32_t e = platform::getLastError();
  return e ? e : fallback;
}

bool hasRoomFor(const SettingsConfig& config, const std::string& folder, uint64_t bytes) {
  const uint64_t need = static_cast<uint64_t>(std::max<int64_t>(config.keepfreemb, 0)) + bytes;
  return platform::freeBytes(folder.empty() ? "." : folder) >= need;
}

// The output under a temporary name beside the target (part_files.h),
// renamed over it only when everything worked; removed otherwise.
class PartFile {
 public:
  PartFile(const SettingsConfig& config, const RunState& run, const std::string& target)
      : target_(target), path_(partPathBeside(config, run, target)) {}
  ~PartFile() {
    (void)file.close();  // closed already by a commit; otherwise the part file is abandoned
    if (!kept_) removeOwnFile(path_);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  uint32_t create() { return file.open(path_, platform::OpenMode::kCreateNew, 0600); }
  uint32_t truncate() { return file.open(path_, platform::OpenMode::kCreateAlways, 0600); }
  // Closes (flushed to disk when durable) and renames over the target.
  uint32_t commit(bool durable) {
    if (durable && !file.sync()) return lastErrorOr(platform::kErrorGenFailure);
    if (uint32_t rc = file.close(); rc != 0) return rc;
    if (const platform::FileResult moved = platform::renamePath(path_, target_); !moved.ok()) return moved.code;
    kept_ = true;
    return durable ? platform::syncDirectory(platform::parentOf(target_)) : 0;
  }
  const std::string& path() const { return path_; }

  platform::FileHandle file;

 private:
  std::string target_, path_;
  bool kept_ = false;
};

void warnCompressor(int rc, const std::string& displayPath, const std::string& inPath) {
  const char* dp = displayPath.c_str();
  const unsigned long err = platform::getLastError();
  switch (rc) {
    case kZlibVersionError:
      logMessage(dp, kLogWarning,
                 "compressor version mismatch while processing file %s, so proceeding without compression", dp);
      break;
    case kZlibNoMemory:
      logMessage(dp, kLogWarning,
                 "compressor ran out of memory while processing file %s, so proceeding without compression", dp);
      break;
    case kZlibDataError:
      logMessage(dp, kLogWarning,
                 "compressor encountered incomplete deflate data while processing file %s, so proceeding without "
                 "compression",
                 dp);
      break;
    case kZlibStreamError:
      logMessage(dp, kLogWarning,
                 "compressor encountered level problem while processing file %s, so proceeding without compression",
                 dp);
      break;
    case kZlibIoError:
      if (err == platform::kErrorLockViolation) {
        logMessage(dp, -kLogDebug,
                   "compressor encountered file I/O error (msdn:%lu == ERROR_LOCK_VIOLATION) while processing file "
                   "%s, so proceeding without compression.  If running anti-malware please add exclusions for this "
                   "backup application.",
                   err, dp);
        logMessage(dp, -kLogDebug, "compressor details = internal name %s", inPath.c_str());
      } else {
        logMessage(dp, kLogWarning,
                   "compressor encountered file I/O error (msdn:%lu) while processing file %s, so proceeding without "
                   "compression",
                   err, dp);
      }
      break;
    default: break;
  }
}

int encryptFailed(const SettingsConfig& config, int r, const std::string& displayPath, const std::string& outPath) {
  const char* dp = displayPath.c_str();
  if (r < 0) {
    logMessage(dp, kLogError, "file error %d encountered in encrypting file [%s]", r, dp);
  } else if (r == platform::kErrorSharingViolation || r == platform::kErrorLockViolation) {
    const char tag = r == platform::kErrorSharingViolation ? 'b' : 'a';
    if (config.vss) {
      logMessage(dp, kLogError,
                 "Problem encountered in encrypting file [%s] because it was exclusively locked (%c) -  Microsoft "
                 "Windows (MSDN) System Error Code <%d>.",
                 dp, tag, r);
    } else {
      logMessage(dp, kLogError,
                 "Problem encountered in encrypting file [%s] because it was exclusively locked and possibly because "
                 "VSS is turned off in the INI (%c) - Microsoft Windows (MSDN) System Error Code <%d>.",
                 dp, tag, r);
    }
  } else if (r == platform::kErrorDiskFull) {
    logMessage(dp, kLogError,
               "Insufficient disk space for encrypting file [%s] to [%s] -  Microsoft Windows (MSDN) System Error Code "
               "<%d>.",
               dp, outPath.c_str(), r);
  } else {
    logMessage(dp, kLogError,
               "Problem encountered in encrypting file [%s] to [%s] -  Microsoft Windows (MSDN) System Error Code <%d>.",
               dp, outPath.c_str(), r);
  }
  return kTransformEncryptFailed;
}

int decryptFailed(int r, const std::string& inPath, const std::string& target, const char* logContext) {
  if (r < 0) {
    logMessage(logContext, kLogError, "file error %d encountered in decrypting file [%s] to [%s]", r, inPath.c_str(),
               target.c_str());
  } else if (r == platform::kErrorDiskFull) {
    logMessage(logContext, kLogError,
               "Insufficient disk space for decrypting file [%s] to [%s] -  Microsoft Windows (MSDN) System Error Code "
               "<%d>.",
               inPath.c_str(), target.c_str(), r);
  } else {
    logMessage(logContext, kLogError,
               "Problem encountered in decrypting [%s] to [%s] -  Microsoft Windows (MSDN) System Error Code <%d>.",
               inPath.c_str(), target.c_str(), r);
  }
  return kTransformDecryptFailed;
}

// A file with no header and first cipher block, or one whose header does not
// fit its size and that no key variant reads, is not in the encrypted
// format: said as such, before its header's length is taken for the room
// the output needs. The result for the caller that has no other.
int notEncryptedFile(const std::string& inPath, const char* logContext) {
  platform::setLastError(platform::kErrorInvalidData);
  logMessage(logContext, kLogError,
             "[%s] is not an encrypted file (or was encrypted with another key); nothing was decrypted from it",
             inPath.c_str());
  return kTransformDecryptFailed;
}

// Does the file's size match what its header says: a level zlib knows and
// exactly the blocks the payload length needs? A file cut short does not,
// but still starts with the magic.
bool encryptedShapeFits(uint64_t fileSize, uint64_t length, uint16_t level) {
  return level <= 9 && length < fileSize && encryptedFileSize(length) == fileSize;
}

int decompressFailed(int rc, const std::string& inPath, const char* logContext) {
  const char* ip = inPath.c_str();
  switch (rc) {
    case kZlibVersionError:
      logMessage(logContext, kLogError, "decompressor version mismatch while processing file %s", ip);
      break;
    case kZlibNoMemory:
      logMessage(logContext, kLogError, "decompressor ran out of memory while processing file %s", ip);
      break;
    case kZlibDataError:
      logMessage(logContext, kLogError, "decompressor encountered incomplete deflate data while processing file %s", ip);
      break;
    case kZlibStreamError:
      logMessage(logContext, kLogError, "decompressor encountered level problem while processing file %s", ip);
      break;
    case kZlibIoError:
      logMessage(nullptr, kLogError, "decompressor encountered file I/O error (msdn:%lu) while processing file %s",
                 static_cast<unsigned long>(platform::getLastError()), ip);
      break;
    default: break;
  }
  return kTransformDecompressFailed;
}

// Chooses the key variant for a file whose first cipher block is given: the
// run's current one (every thread's next file tries it first) unless only
// the other turns it into the magic. A wrong key changes nothing.
int chooseVariant(const SettingsConfig& config, const SettingsSecrets& secrets, RunState& run,
                  const uint8_t* firstBlock, size_t available, int keyType) {
  const int current = run.blocks.keyVariant.load();
  if (available < 16) return current;
  const int v = matchingKeyVariant(config, secrets, firstBlock, keyType, current);
  if (v < 0) return current;
  if (v != current) run.blocks.keyVariant.store(v);
  return v;
}

// Appends to the writer's buffer, enciphering and writing each full piece.
ByteSink writerSink(EncryptedFileWriter& writer, int& writeResult) {
  return [&writer, &writeResult](const uint8_t* p, size_t n) {
    while (n > 0) {
      const size_t take = std::min(n, writer.room());
      std::memcpy(writer.space(), p, take);
      if ((writeResult = writer.commit(take)) != 0) return false;
      p += take;
      n -= take;
    }
    return true;
  };
}

// Results of the compressed attempt besides 0 (stored compressed).
constexpr int kNotSmaller = 1;

// Streams deflate output straight into the encryptor. 0 when the compressed
// form was stored; kNotSmaller when it would not have been smaller; a zlib
// result (warned, the caller stores the data as it is) as compressorResult;
// or the writer's failure as the result.
// Files up to this size are read whole (the catalogue and settings archives
// at the end of a run): a small one is compressed in one libdeflate call,
// about twice as fast as zlib's stream at the same level and format; a
// larger one is deflated in pieces on several threads (piece_deflate.h).
// Larger files are read in parts and deflated the same way, part after part
// (one zlib stream still), or stream through zlib on a machine of one core:
// memory stays bounded either way.
constexpr uint64_t kWholeFileCompress = 64ull << 20;
// A larger file is read in parts of this size.
constexpr size_t kDeflatePartBytes = size_t{32} << 20;

// Makes the bytes of a resized buffer without filling them: the read that
// follows fills them.
template <class T>
struct LeftAsMade : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = LeftAsMade<U>;
  };
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0)
      ::new (static_cast<void*>(p)) U;
    else
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using WholeFile = std::vector<uint8_t, LeftAsMade<uint8_t>>;

// Touches every page of a fresh buffer on several threads side by side. Its
// pages are made at the first touch, one fault at a time, and in a virtual
// machine each fault costs the host's work too: a file of tens of megabytes
// took a tenth of a second on one thread before the read could copy a byte.
void touchPagesSideBySide(uint8_t* bytes, size_t n) {
  const unsigned helpers = deflateHelpersFor(n);
  if (helpers == 0) return;
  const size_t page = static_cast<size_t>(std::max(4096L, ::sysconf(_SC_PAGESIZE)));
  const size_t share = (n / (helpers + 1) / page + 1) * page;
  const auto touchShare = [bytes, n, page, share](size_t k) {
    for (size_t i = k * share, end = std::min(n, (k + 1) * share); i < end; i += page) bytes[i] = 0;
  };
  std::vector<std::thread> threads;
  for (unsigned k = 1; k <= helpers; ++k) {
    try {
      threads.emplace_back(touchShare, k);
    } catch (const std::system_error&) {
      touchShare(k);  // the read would touch it anyway
    }
  }
  touchShare(0);
  for (std::thread& t : threads) t.join();
}

// Reads the whole file; false on a read error.
bool readWhole(platform::FileHandle& in, uint64_t size, ProgressMeter& meter, WholeFile& data) {
  data.resize(static_cast<size_t>(size) + 1);  // one byte more shows a file that grew
  touchPagesSideBySide(data.data(), data.size());
  size_t have = 0;
  for (;;) {
    if (have == data.size()) data.resize(data.size() + kStreamPiece);
    const int64_t got = in.read(data.data() + have, data.size() - have);
    if (got < 0) return false;
    if (got == 0) break;
    have += static_cast<size_t>(got);
    meter.report(have);
  }
  data.resize(have);
  return true;
}

int encryptCompressedWhole(const RunState& run, platform::FileHandle& in, EncryptedFileWriter& writer, int level,
                           uint64_t size, bool progress, FileDigest* plainDigest, FileDigest* cipherDigest,
                           int& compressorResult) {
  ProgressMeter meter{&run, progress, false, "compressing", size};
  WholeFile data;
  std::vector<uint8_t> packed;
  if (!readWhole(in, size, meter, data)) {
    compressorResult = kZlibIoError;
    return 0;
  }
  int writeResult = 0;
  if (const unsigned helpers = deflateHelpersFor(data.size()); helpers > 0) {
    // Deflated on several threads while this one enciphers the pieces done.
    const int rc = deflateInPieces(data, level, helpers, writerSink(writer, writeResult));
    if (writeResult != 0) return writeResult;
    if ((compressorResult = rc) != 0) return 0;
    if (writer.payloadBytes() >= data.size()) return kNotSmaller;
    return writer.finish(static_cast<uint16_t>(level), plainDigest, cipherDigest);
  }
  if ((compressorResult = compressBuffer(data, level, packed)) != 0) return 0;
  if (packed.size() >= data.size()) return kNotSmaller;
  writerSink(writer, writeResult)(packed.data(), packed.size());
  if (writeResult != 0) return writeResult;
  return writer.finish(static_cast<uint16_t>(level), plainDigest, cipherDigest);
}

// Reads until the buffer is full or the file ends: the bytes read, or -1.
int64_t readFull(platform::FileHandle& in, uint8_t* buffer, size_t n) {
  size_t have = 0;
  while (have < n) {
    const int64_t got = in.read(buffer + have, n - have);
    if (got < 0) return -1;
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(have);
}

// A file too long to read whole (the catalogue of a large selection) is
// deflated part by part, each part in pieces on several threads, into the
// one zlib stream a single deflate would make: one thread took a minute
// for a catalogue of a few hundred megabytes.
int encryptCompressedParts(const RunState& run, platform::FileHandle& in, EncryptedFileWriter& writer, int level,
                           uint64_t size, bool progress, unsigned helpers, FileDigest* plainDigest,
                           FileDigest* cipherDigest, int& compressorResult) {
  ProgressMeter meter{&run, progress, false, "compressing", size};
  int writeResult = 0;
  const ByteSink sink = writerSink(writer, writeResult);
  PieceDeflateStream stream(level, helpers, sink);
  WholeFile part;
  try {
    part.resize(kDeflatePartBytes);
  } catch (const std::bad_alloc&) {
    compressorResult = kZlibNoMemory;
    return 0;
  }
  uint64_t readBytes = 0;
  int rc = stream.begin();
  for (bool last = false; rc == 0 && !last;) {
    const int64_t got = readFull(in, part.data(), part.size());
    if (got < 0) {
      compressorResult = kZlibIoError;
      return 0;
    }
    readBytes += static_cast<uint64_t>(got);
    meter.report(readBytes);
    last = static_cast<size_t>(got) < part.size();
    rc = stream.push(std::span<const uint8_t>(part.data(), static_cast<size_t>(got)), last);
  }
  if (writeResult != 0) return writeResult;
  if ((compressorResult = rc) != 0) return 0;
  if (writer.payloadBytes() >= readBytes) return kNotSmaller;
  return writer.finish(static_cast<uint16_t>(level), plainDigest, cipherDigest);
}

int encryptCompressed(const RunState& run, platform::FileHandle& in, PartFile& out, const uint8_t* key, int level,
                      uint64_t size, bool progress, FileDigest* plainDigest, FileDigest* cipherDigest,
                      int& compressorResult) {
  compressorResult = 0;
  EncryptedFileWriter writer;
  if (int rc = writer.begin(out.file, key, nullptr, size, plainDigest || cipherDigest); rc != 0) return rc;
  if (size <= kWholeFileCompress)
    return encryptCompressedWhole(run, in, writer, level, size, progress, plainDigest, cipherDigest,
                                  compressorResult);
  if (const unsigned helpers = deflateHelpersFor(kDeflatePartBytes); helpers > 0)
    return encryptCompressedParts(run, in, writer, level, size, progress, helpers, plainDigest, cipherDigest,
                                  compressorResult);
  Deflater deflater;
  if ((compressorResult = deflater.begin(level, size)) != 0) return 0;
  std::vector<uint8_t> piece(static_cast<size_t>(std::clamp<uint64_t>(size + 1, 1, kStreamPiece)));
  ProgressMeter meter{&run, progress, false, "compressing", size};
  int writeResult = 0;
  const ByteSink sink = writerSink(writer, writeResult);
  uint64_t readBytes = 0;
  for (;;) {
    const int64_t got = in.read(piece.data(), piece.size());
    if (got < 0) {
      compressorResult = kZlibIoError;
      return 0;
    }
    readBytes += static_cast<uint64_t>(got);
    meter.report(readBytes);
    const bool last = static_cast<size_t>(got) < piece.size();
    int rc = deflater.push(piece.data(), static_cast<size_t>(got), sink);
    if (rc == 0 && last) rc = deflater.finish(sink);
    if (writeResult != 0) return writeResult;
    if (rc != 0) {
      compressorResult = rc;
      return 0;
    }
    if (last) break;
  }
  if (writer.payloadBytes() >= readBytes) return kNotSmaller;
  return writer.finish(static_cast<uint16_t>(level), plainDigest, cipherDigest);
}

}  // namespace

bool createFolderPath(const std::string& folder) {
  uint32_t rc = createDirectoryPath(folder, 0700);
  return rc == 0 || rc == platform::kErrorAlreadyExists;
}

int currentKeyVariant(const RunState& run) { return run.blocks.keyVariant.load(); }

// ---- zlib ----

namespace {
// Output space of a zlib stream: up to 4 MiB, less for small inputs, not
// zero-filled.
struct ZlibOut {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;
  void allocate(uint64_t want) {
    size = static_cast<size_t>(std::clamp<uint64_t>(want, 64 * 1024, kStreamPiece));
    bytes = std::make_unique_for_overwrite<uint8_t[]>(size);
  }
};
}  // namespace

struct Deflater::State {
  z_stream z{};
  bool open = false;
  ZlibOut out;
};

Deflater::Deflater() : s_(std::make_unique<State>()) {}
Deflater::~Deflater() {
  if (s_->open) deflateEnd(&s_->z);
}

int Deflater::begin(int level, uint64_t sizeHint) {
  try {
    s_->out.allocate(sizeHint / 2 + 1024);
  } catch (const std::bad_alloc&) {
    return kZlibNoMemory;
  }
  int rc = deflateInit2(&s_->z, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
  s_->open = rc == Z_OK;
  return rc;
}

namespace {
// Runs one zlib step function until the input is used and the output buffer
// was not filled (or the stream ended), handing the output to the sink.
template <typename Step>
int pump(z_stream& z, ZlibOut& out, const uint8_t* data, size_t n, const ByteSink& sink, Step step,
         bool& ended) {
  // zlib counts in uInt: long buffers are fed in slices.
  z.next_in = const_cast<Bytef*>(data);
  for (;;) {
    const size_t slice = std::min(n, kZlibSlice);
    z.avail_in = static_cast<uInt>(slice);
    bool full = false;
    do {
      z.next_out = out.bytes.get();
      z.avail_out = static_cast<uInt>(out.size);
      const int rc = step();
      if (rc == Z_STREAM_END) ended = true;
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return rc == Z_NEED_DICT ? kZlibDataError : rc;
      const size_t produced = out.size - z.avail_out;
      if (produced && !sink(out.bytes.get(), produced)) return kZlibIoError;
      full = z.avail_out == 0;
    } while (full && !ended);
    n -= slice - z.avail_in;
    if (ended || n == 0) return 0;
  }
}
}  // namespace

int Deflater::push(const uint8_t* data, size_t n, const ByteSink& sink) {
  if (!s_->open) return kZlibStreamError;
  bool ended = false;
  int rc = pump(s_->z, s_->out, data, n, sink, [&] { return deflate(&s_->z, Z_NO_FLUSH); }, ended);
  if (rc == 0 && s_->z.avail_in != 0) rc = kZlibStreamError;
  return rc;
}

int Deflater::finish(const ByteSink& sink) {
  if (!s_->open) return kZlibStreamError;
  bool ended = false;
  static const uint8_t kNothing = 0;
  int rc = pump(s_->z, s_->out, &kNothing, 0, sink, [&] { return deflate(&s_->z, Z_FINISH); }, ended);
  if (rc == 0 && !ended) rc = kZlibStreamError;
  return rc;
}

struct Inflater::State {
  z_stream z{};
  bool open = false;
  bool ended = false;
  ZlibOut out;
};

Inflater::Inflater() : s_(std::make_unique<State>()) {}
Inflater::~Inflater() {
  if (s_->open) inflateEnd(&s_->z);
}

int Inflater::begin(uint64_t sizeHint) {
  try {
    s_->out.allocate(sizeHint * 4);
  } catch (const std::bad_alloc&) {
    return kZlibNoMemory;
  }
  int rc = inflateInit2(&s_->z, 15);
  s_->open = rc == Z_OK;
  return rc;
}

int Inflater::push(const uint8_t* data, size_t n, const ByteSink& sink) {
  if (!s_->open) return kZlibStreamError;
  if (s_->ended || n == 0) return 0;
  return pump(s_->z, s_->out, data, n, sink, [&] { return inflate(&s_->z, Z_NO_FLUSH); }, s_->ended);
}

int Inflater::finish() const { return s_->ended ? 0 : kZlibDataError; }

// The buffer forms go through libdeflate: one call for the whole buffer,
// about twice as fast as zlib at the same level and output format.
namespace {

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

constexpr int kDeflateLevels = Z_BEST_COMPRESSION + 1;
constexpr size_t kInflateRatioLimit = 1032;  // no deflate stream expands further

// Each thread keeps its own compressor per level: one is costly to set up
// and cannot be shared, and every worker and transfer thread compresses.
libdeflate_compressor* threadCompressor(int level) {
  thread_local std::array<std::unique_ptr<libdeflate_compressor, CompressorFree>, kDeflateLevels> compressors;
  auto& slot = compressors[static_cast<size_t>(level)];
  if (!slot) slot.reset(libdeflate_alloc_compressor(level));
  return slot.get();
}

libdeflate_decompressor* threadDecompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor;
  if (!decompressor) decompressor.reset(libdeflate_alloc_decompressor());
  return decompressor.get();
}

}  // namespace

namespace {
// Blocks at least this large are probed before they are compressed.
constexpr size_t kProbeFrom = 64 * 1024;
constexpr size_t kProbeSlices = 4, kProbeSlice = 4096;

// Does the data begin like a file of a compressed format (gzip, zip and the
// formats built on it, xz, bzip2, zstd, PNG, JPEG, WOFF)? Deflate wins a
// percent or two on such data, at the full price of compressing it.
bool compressedFormat(std::span<const uint8_t> input) {
  static constexpr std::string_view kMagics[] = {
      {"\x1f\x8b", 2}, {"PK\x03\x04", 4}, {"\xfd" "7zXZ\x00", 6}, {"BZh", 3}, {"\x28\xb5\x2f\xfd", 4},
      {"\x89PNG", 4},   {"\xff\xd8\xff", 3}, {"wOF2", 4}, {"wOFF", 4}};
  const std::string_view head(reinterpret_cast<const char*>(input.data()), std::min<size_t>(input.size(), 8));
  for (std::string_view magic : kMagics)
    if (head.starts_with(magic)) return true;
  return false;
}

// Is the block worth compressing? Not when it begins like a compressed
// file; else, for a large block, when any of a few slices spread over it
// shrinks under the fastest level. Data that is already compressed or
// encrypted (archives, media, random bytes) does not, and deflating a whole
// block of it only to store it as it is costs more than the rest of the
// block's way to the vault. A block with a compressible part under any
// slice is compressed whole; one whose compressible part lies only between
// the slices is stored as it is (a little larger, never wrong: the header
// says how it was stored).
bool looksCompressible(std::span<const uint8_t> input) {
  if (compressedFormat(input)) return false;
  if (input.size() < kProbeFrom) return true;
  libdeflate_compressor* c = threadCompressor(1);
  if (c == nullptr) return true;
  std::array<uint8_t, kProbeSlice + 512> out;
  const size_t stride = (input.size() - kProbeSlice) / (kProbeSlices - 1);
  for (size_t i = 0; i < kProbeSlices; ++i) {
    const size_t written = libdeflate_deflate_compress(c, input.data() + i * stride, kProbeSlice, out.data(), out.size());
    if (written != 0 && written < kProbeSlice - kProbeSlice / 32) return true;  // at least 3% smaller
  }
  return false;
}
}  // namespace

namespace {
// Deflates the input as one zlib stream into out, resized to the bound of
// the level's compressor; written is the stream's length. A buffer kept
// from an earlier call is overwritten without being emptied first, so a
// buffer type that makes its bytes unfilled (WholeFile) costs no filling.
template <class Buffer>
int compressInto(std::span<const uint8_t> input, int level, Buffer& out, size_t& written) {
  written = 0;
  if (level < Z_DEFAULT_COMPRESSION || level > Z_BEST_COMPRESSION) return kZlibStreamError;  // zlib's levels only
  libdeflate_compressor* c = threadCompressor(level == Z_DEFAULT_COMPRESSION ? 6 : level);
  if (c == nullptr) return kZlibNoMemory;
  try {
    out.resize(libdeflate_zlib_compress_bound(c, input.size()));
  } catch (const std::bad_alloc&) {
    return kZlibNoMemory;
  }
  written = libdeflate_zlib_compress(c, input.data(), input.size(), out.data(), out.size());
  return written == 0 ? kZlibStreamError : 0;
}
}  // namespace

// A whole buffer as one ordinary zlib stream (any zlib inflates it).
int compressBuffer(std::span<const uint8_t> input, int level, std::vector<uint8_t>& out) {
  size_t written = 0;
  const int rc = compressInto(input, level, out, written);
  out.resize(rc == 0 ? written : 0);
  return rc;
}

// One zlib stream from the start of the input (bytes after its end are
// ignored). The inflated size is not stored with the stream: the room starts
// at four times the input and doubles until the stream fits, within the
// most a deflate stream can expand.
//
// A buffer kept from an earlier call is resized, not emptied first: only
// the room beyond what it held is filled before the stream overwrites it.
// A failure leaves it empty.
int decompressBuffer(std::span<const uint8_t> input, std::vector<uint8_t>& out) {
  libdeflate_decompressor* d = threadDecompressor();
  if (d == nullptr) {
    out.clear();
    return kZlibNoMemory;
  }
  const size_t limit = input.size() * kInflateRatioLimit + 65536;
  // Four times the input, or the bytes the buffer already holds when more
  // (a buffer kept from the block before): a block as large as that one then
  // inflates in one pass, and no byte past what the buffer held is filled.
  size_t room = std::clamp<size_t>(std::max(input.size() * 4, out.size()), 4096, limit);
  try {
    for (;;) {
      out.resize(room);
      size_t used = 0, produced = 0;
      const libdeflate_result rc =
          libdeflate_zlib_decompress_ex(d, input.data(), input.size(), out.data(), out.size(), &used, &produced);
      if (rc == LIBDEFLATE_SUCCESS) {
        out.resize(produced);
        return 0;
      }
      if (rc != LIBDEFLATE_INSUFFICIENT_SPACE || room >= limit) {
        out.clear();
        return kZlibDataError;
      }
      room = std::min(room * 2, limit);
    }
  } catch (const std::bad_alloc&) {
    out.clear();
    return kZlibNoMemory;
  }
}

namespace {
ByteSink fileSink(platform::FileHandle& out) {
  return [&out](const uint8_t* p, size_t n) { return out.write(p, n); };
}
}  // namespace

int compressFile(const RunState& run, platform::FileHandle& in, platform::FileHandle& out, int level, bool progress) {
  uint64_t size = 0;
  (void)in.size(size);  // only a hint: 0 when unknown
  Deflater d;
  if (int rc = d.begin(level, size); rc != 0) return rc;
  std::vector<uint8_t> piece(kStreamPiece);
  ProgressMeter meter{&run, progress, false, "compressing", size};
  const ByteSink sink = fileSink(out);
  uint64_t done = 0;
  for (;;) {
    const int64_t got = in.read(piece.data(), piece.size());
    if (got < 0) return kZlibIoError;
    done += static_cast<uint64_t>(got);
    meter.report(done);
    if (int rc = d.push(piece.data(), static_cast<size_t>(got), sink); rc != 0) return rc;
    if (static_cast<size_t>(got) < piece.size()) return d.finish(sink);
  }
}

int decompressFile(const RunState& run, platform::FileHandle& in, platform::FileHandle& out, bool progress) {
  uint64_t size = 0;
  (void)in.size(size);  // only a hint: 0 when unknown
  Inflater inf;
  if (int rc = inf.begin(size); rc != 0) return rc;
  std::vector<uint8_t> piece(kStreamPiece);
  ProgressMeter meter{&run, progress, true, "decompressing", size};
  const ByteSink sink = fileSink(out);
  uint64_t done = 0;
  for (;;) {
    const int64_t got = in.read(piece.data(), piece.size());
    if (got < 0) return kZlibIoError;
    if (got == 0) return inf.finish();
    done += static_cast<uint64_t>(got);
    meter.report(done);
    if (int rc = inf.push(piece.data(), static_cast<size_t>(got), sink); rc != 0) return rc;
  }
}

// ---- the transforms ----

int LocalEncryptFile(const SettingsConfig& config, const SettingsSecrets& secrets, const RunState& run,
                     const std::string& inPath, const std::string& outPath, FileDigest* plainDigest,
                     FileDigest* cipherDigest, int keyType, bool progress, const std::string& displayPath, int level,
                     bool efs) {
  try {
    platform::FileHandle in =
        platform::VORNCreateFile(inPath, platform::kGenericRead, platform::kFileShareRead | platform::kFileShareWrite,
                                 platform::kOpenExisting, false);
    if (!in.valid()) {
      return logFileOpenError("LocalEncryptFile", platform::getLastError(), -1, displayPath,
                               efs ? "AES256 EFS encryption (a)" : "AES256 encryption (a)");
    }
    uint64_t size = 0;
    if (!in.size(size)) {
      return logFileOpenError("LocalEncryptFile", platform::getLastError(), -2, displayPath, "AES256 encryption (b)");
    }
    const std::string folder = platform::parentOf(outPath);
    (void)createFolderPath(folder);  // a missing folder fails the open of the output below
    if (!hasRoomFor(config, folder, size)) {
      return logFileOpenError("LocalEncryptFile", platform::kErrorDiskFull, -3, outPath, "AES256 encryption (c)");
    }
    const bool existed = platform::pathExists(outPath);
    PartFile out(config, run, outPath);
    if (uint32_t rc = out.create(); rc != 0) {
      return logFileOpenError(existed ? "LocalEncryptFile EXISTED!" : "LocalEncryptFile", rc, -2, outPath,
                               "AES256 encryption (d)");
    }
    SecretKey key;
    getFileEncryptionKey(config, secrets, key, keyType, 0);
    int rc = kNotSmaller;
    if (level > 0 && size > kNeverCompressBelow) {
      int compressorResult = 0;
      rc = encryptCompressed(run, in, out, key.data(), level, size, progress, plainDigest, cipherDigest,
                             compressorResult);
      if (compressorResult != 0) {
        warnCompressor(compressorResult, displayPath, inPath);
        rc = kNotSmaller;
      }
      if (rc == kNotSmaller) {
        if (!in.seek(0)) return encryptFailed(config, static_cast<int>(lastErrorOr(31)), displayPath, outPath);
        if (uint32_t e = out.truncate(); e != 0)
          return encryptFailed(config, static_cast<int>(e), displayPath, outPath);
      }
    }
    if (rc == kNotSmaller)
      rc = aes_encrypt_file(config, run, key, in, out.file, plainDigest, cipherDigest, 0, progress);
    if (rc == 0) rc = static_cast<int>(out.commit(false));
    if (config.debug) {
      if (rc == 0) {
        logMessage(nullptr, kLogDebug, "LocalEncryptFile(%s,%s,%s)", inPath.c_str(), outPath.c_str(), displayPath.c_str());
      } else {
        logMessage(nullptr, kLogDebug, "Failed (%d) = LocalEncryptFile(%s,%s,%s)", rc, inPath.c_str(), outPath.c_str(),
                   displayPath.c_str());
      }
    }
    return rc == 0 ? 0 : encryptFailed(config, rc, displayPath, outPath);
  } catch (const std::bad_alloc&) {
    return platform::code(platform::Result::Failed);
  } catch (const std::exception& e) {
    logMessage(displayPath.c_str(), kLogError, "TRAP in LocalEncryptFile: %s", e.what());
    return platform::code(platform::Result::Exception);
  }
}

namespace {

// Where decrypted payload bytes go: the output itself (level 0), an inflater
// in front of it, or, for a compressed payload of at most 256 bytes, memory
// first (such a payload that does not inflate is taken as stored as it is).
struct PayloadTarget {
  platform::FileHandle* out = nullptr;
  bool compressed = false;
  bool small = false;
  Inflater inflater;
  std::vector<uint8_t> held;
  int inflateResult = 0;
  bool writeFailed = false;

  bool accept(const uint8_t* p, size_t n) {
    if (!compressed) {
      if (!out->write(p, n)) writeFailed = true;
      return !writeFailed;
    }
    if (small) {
      held.insert(held.end(), p, p + n);
      return true;
    }
    inflateResult = inflater.push(p, n, [this](const uint8_t* q, size_t m) { return out->write(q, m); });
    return inflateResult == 0;
  }

  // After the payload: 0, or a zlib result.
  int finish() {
    if (!compressed) return 0;
    if (!small) return inflater.finish();
    std::vector<uint8_t> inflated;
    int rc = decompressBuffer(held, inflated);
    const std::vector<uint8_t>& data = rc == kZlibDataError ? held : inflated;
    if (rc == kZlibDataError || rc == 0) rc = out->write(data.data(), data.size()) ? 0 : kZlibIoError;
    secureWipe(held);
    secureWipe(inflated);
    return rc;
  }
};

}  // namespace

int LocalDecryptFile(const SettingsConfig& config, const SettingsSecrets& secrets, RunState& run,
                     const std::string& inPath, const std::string& outPath, FileDigest* cipherDigest,
                     FileDigest* plainDigest, int keyType, bool progress, bool efs, const char* logContext) {
  try {
    platform::FileHandle in =
        platform::VORNCreateFile(inPath, platform::kGenericRead, platform::kFileShareRead | platform::kFileShareWrite,
                                 platform::kOpenExisting, false);
    if (!in.valid()) {
      return logFileOpenError("LocalDecryptFile", platform::getLastError(), -1, inPath, "AES256 decryption (a)");
    }
    uint64_t length = 0;
    uint16_t level = 0;
    if (int rc = readEncryptedHeader(in, length, level); rc != 0) {
      if (rc == platform::kErrorHandleEof) notEncryptedFile(inPath, logContext);
      return rc;
    }
    uint8_t firstBlock[16] = {};
    const int64_t firstBytes = in.read(firstBlock, sizeof firstBlock);
    if (!in.seek(kAesHeaderBytes)) return static_cast<int>(lastErrorOr(31));
    uint64_t fileSize = 0;
    const bool sized = in.size(fileSize);
    if (firstBytes < static_cast<int64_t>(sizeof firstBlock) ||
        (sized && !encryptedShapeFits(fileSize, length, level) &&
         matchingKeyVariant(config, secrets, firstBlock, keyType, currentKeyVariant(run)) < 0)) {
      return notEncryptedFile(inPath, logContext);
    }
    if (config.debug) {
      logMessage(nullptr, kLogDebug, "LocalDecryptFile(%s,%s): size=%llu need2decompress=%d", inPath.c_str(),
                 outPath.c_str(), static_cast<unsigned long long>(length), level);
    }
    if (efs) logMessage(nullptr, kLogDebug, "4: LocalDecryptFile(%s,%s): restoring EFS ENCRYPTED file", inPath.c_str(), outPath.c_str());
    const std::string folder = platform::parentOf(outPath);
    if (!createFolderPath(folder)) {
      return logFileOpenError("LocalDecryptFile", lastErrorOr(platform::kErrorPathNotFound), -3, folder,
                               "creating directory");
    }
    if (!hasRoomFor(config, folder, length)) {
      return logFileOpenError("LocalDecryptFile", platform::kErrorDiskFull, -3, outPath, "AES256 decryption (b)");
    }
    PartFile out(config, run, outPath);
    if (uint32_t rc = out.create(); rc != 0) {
      return logFileOpenError("LocalDecryptFile", rc, -3, out.path(),
                               efs ? "AES256 EFS decryption (c)" : "AES256 decryption (c)");
    }
    const int variant = chooseVariant(config, secrets, run, firstBlock, static_cast<size_t>(firstBytes), keyType);
    if (sized) warnShortEncryptedFile(logContext, length, fileSize);
    PayloadTarget target;
    target.out = &out.file;
    target.compressed = level != 0;
    target.small = length <= kNeverCompressBelow;
    if (target.compressed) {
      if (int rc = target.inflater.begin(length); rc != 0) return decompressFailed(rc, inPath, logContext);
    }
    SecretKey key;
    getFileEncryptionKey(config, secrets, key, keyType, variant);
    ProgressMeter meter{&run, progress, true, "decrypting", length};
    EncryptedFileReader reader;
    ByteSource source = [&in](uint8_t* p, size_t n) { return in.read(p, n); };
    if (int rc = reader.begin(config, run, source, length, key.data(), logContext, &meter,
                              fileSize ? fileSize : kAesPieceBytes);
        rc != 0) {
      return rc == kAesNoMemory ? platform::code(platform::Result::Failed)
                                : decryptFailed(rc, inPath, outPath, logContext);
    }
    for (;;) {
      const uint8_t* data = nullptr;
      size_t n = 0;
      int rc = reader.next(data, n);
      if (rc != 0) return decryptFailed(rc, inPath, outPath, logContext);
      if (n == 0) break;
      if (!target.accept(data, n)) {
        if (target.writeFailed) return decryptFailed(static_cast<int>(lastErrorOr(31)), inPath, outPath, logContext);
        return decompressFailed(target.inflateResult, inPath, logContext);
      }
    }
    if (int rc = reader.finish(level, cipherDigest, plainDigest); rc != 0) {
      return decryptFailed(rc, inPath, outPath, logContext);
    }
    if (int rc = target.finish(); rc != 0) return decompressFailed(rc, inPath, logContext);
    if (uint32_t rc = out.commit(true); rc != 0) {
      return logFileOpenError("LocalDecryptFile", rc, -6, outPath, "AES256 decryption (e)");
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return platform::code(platform::Result::Failed);
  } catch (const std::exception& e) {
    logMessage(logContext, kLogError, "TRAP in LocalDecryptFile: %s", e.what());
    return platform::code(platform::Result::Exception);
  }
}

int LocalEncryptBuffer(const SettingsConfig& config, const SettingsSecrets& secrets, std::span<const uint8_t> input,
                       std::vector<uint8_t>& encrypted, FileDigest* plainDigest, FileDigest* cipherDigest, int keyType,
                       int level, const std::string& displayPath) {
  // Per-thread work space, kept between blocks so that a block does not pay
  // for fresh pages, nor for filling them before the compressor writes;
  // what a block wrote is wiped after its use.
  thread_local WholeFile compressed;
  size_t packed = 0;
  bool shrunk = false;
  if (level > 0 && input.size() > kNeverCompressBelow && looksCompressible(input)) {
    const int zr = compressInto(input, level, compressed, packed);
    if (zr != 0) warnCompressor(zr, displayPath, displayPath);
    shrunk = zr == 0 && packed < input.size();
  }
  SecretKey key;
  getFileEncryptionKey(config, secrets, key, keyType, 0);
  const int rc = shrunk ? aes_encrypt_memory(key, std::span<const uint8_t>(compressed.data(), packed),
                                             static_cast<uint16_t>(level), encrypted, plainDigest, cipherDigest)
                        : aes_encrypt_memory(key, input, 0, encrypted, plainDigest, cipherDigest);
  secureWipe(compressed.data(), packed);
  if (rc == kAesNoMemory) return platform::code(platform::Result::Failed);
  return rc == 0 ? 0 : encryptFailed(config, rc, displayPath, "memory");
}

int LocalDecryptBuffer(const SettingsConfig& config, const SettingsSecrets& secrets, RunState& run,
                       std::span<const uint8_t> encrypted, std::vector<uint8_t>& plain, FileDigest* cipherDigest,
                       FileDigest* plainDigest, int keyType, const char* logContext) {
  const char* name = logContext ? logContext : "memory";
  const size_t firstBytes = encrypted.size() > kAesHeaderBytes ? encrypted.size() - kAesHeaderBytes : 0;
  const uint8_t* firstBlock = encrypted.data() + std::min(encrypted.size(), kAesHeaderBytes);
  const int variant = chooseVariant(config, secrets, run, firstBlock, firstBytes, keyType);
  SecretKey key;
  getFileEncryptionKey(config, secrets, key, keyType, variant);
  // A stored payload is deciphered straight into the caller's buffer; a
  // compressed one into per-thread work space kept between blocks. Neither
  // is emptied first: a buffer kept from the block before is overwritten
  // (the caller's too, when it keeps one), and a failure empties it.
  thread_local std::vector<uint8_t> payload;
  const bool compressed = encrypted.size() >= kAesHeaderBytes && (encrypted[8] | encrypted[9]) != 0;
  uint16_t level = 0;
  int rc = aes_decrypt_memory(config, run, key, encrypted, compressed ? payload : plain, level, cipherDigest,
                              plainDigest, logContext);
  if (rc != 0) plain.clear();
  if (rc == kAesNoMemory) return platform::code(platform::Result::Failed);
  if (rc != 0) return decryptFailed(rc, name, name, logContext);
  if (!compressed) return 0;
  rc = decompressBuffer(payload, plain);
  if (rc == kZlibDataError && payload.size() <= kNeverCompressBelow) {
    plain.assign(payload.begin(), payload.end());
    rc = 0;
  }
  // Wiped, and kept at its length for the next block to overwrite.
  secureWipe(payload.data(), payload.size());
  if (rc != 0) {
    secureWipe(plain);
    return decompressFailed(rc, name, logContext);
  }
  return 0;
}

}  // namespace vorn
