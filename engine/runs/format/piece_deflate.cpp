#include "engine/runs/format/piece_deflate.h"
#include "platform/host/host.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace vorn {

namespace {

constexpr size_t kWindowBytes = 32 * 1024;
constexpr unsigned kMostHelpers = 7;

struct Piece {
  std::vector<uint8_t> out;
  uLong adler = 1;
  int rc = 0;
  bool done = false;
};

// What the caller and its helpers share. Pieces are claimed in order
// through `next`; a finished one is marked done under the lock.
struct Job {
  std::span<const uint8_t> input;
  std::span<const uint8_t> before;  // the input's last 32 KiB before this part
  bool last = true;                 // this part ends the stream
  int level = 0;
  size_t count = 0;
  std::vector<Piece> pieces;
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::condition_variable ready;
};

// A raw deflate stream, ended with its owner.
class RawDeflate {
 public:
  explicit RawDeflate(int level) { rc_ = deflateInit2(&z_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); }
  ~RawDeflate() {
    if (rc_ == Z_OK) deflateEnd(&z_);
  }
  RawDeflate(const RawDeflate&) = delete;
  RawDeflate& operator=(const RawDeflate&) = delete;
  // 0 or the result of the set-up in this module's terms.
  int status() const { return rc_ == Z_OK ? 0 : rc_ == Z_MEM_ERROR ? kZlibNoMemory : kZlibStreamError; }
  z_stream& z() { return z_; }

 private:
  z_stream z_{};
  int rc_ = Z_STREAM_ERROR;
};

std::span<const uint8_t> pieceInput(const Job& job, size_t i) {
  const size_t start = i * kDeflatePieceBytes;
  return job.input.subspan(start, std::min(kDeflatePieceBytes, job.input.size() - start));
}

// Deflates piece i into out: primed with the window before it, ended with a
// sync flush, or with the final block for the last piece.
int deflatePiece(RawDeflate& stream, const Job& job, size_t i, std::vector<uint8_t>& out) {
  z_stream& z = stream.z();
  if (deflateReset(&z) != Z_OK) return kZlibStreamError;
  const size_t start = i * kDeflatePieceBytes;
  const std::span<const uint8_t> window =
      start != 0 ? job.input.subspan(start - std::min(start, kWindowBytes), std::min(start, kWindowBytes))
                 : job.before.last(std::min(job.before.size(), kWindowBytes));
  if (!window.empty() && deflateSetDictionary(&z, window.data(), static_cast<uInt>(window.size())) != Z_OK)
    return kZlibStreamError;
  const std::span<const uint8_t> piece = pieceInput(job, i);
  const bool last = job.last && i + 1 == job.count;
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  out.resize(deflateBound(&z, piece.size()) + 64);  // a sync flush may pass the bound by a few bytes
  z.next_in = const_cast<Bytef*>(piece.data());
  z.avail_in = static_cast<uInt>(piece.size());
  size_t used = 0;
  for (;;) {
    z.next_out = out.data() + used;
    z.avail_out = static_cast<uInt>(out.size() - used);
    const int rc = deflate(&z, flush);
    used = out.size() - z.avail_out;
    if (rc == Z_STREAM_END && last) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return kZlibStreamError;
    // A flush is complete when deflate leaves room in the output.
    if (!last && z.avail_out != 0 && z.avail_in == 0) break;
    if (z.avail_out != 0) return kZlibStreamError;  // no progress with room to spare
    out.resize(out.size() * 2);
  }
  out.resize(used);
  return 0;
}

void finishPiece(Job& job, size_t i, int rc, uLong adler) {
  std::lock_guard guard(job.lock);
  Piece& p = job.pieces[i];
  p.rc = rc;
  p.adler = adler;
  p.done = true;
  job.ready.notify_all();
}

// Claims the next piece and deflates it; false when none was left (or the
// job was stopped).
bool deflateNext(Job& job, RawDeflate& stream) {
  if (job.stop.load()) return false;
  const size_t i = job.next.fetch_add(1);
  if (i >= job.count) return false;
  int rc = stream.status();
  std::vector<uint8_t> out;
  uLong adler = 1;
  if (rc == 0) {
    try {
      rc = deflatePiece(stream, job, i, out);
    } catch (const std::bad_alloc&) {
      rc = kZlibNoMemory;
    }
    const std::span<const uint8_t> piece = pieceInput(job, i);
    adler = adler32(1, piece.data(), static_cast<uInt>(piece.size()));
  }
  job.pieces[i].out = std::move(out);  // only this thread touches it until done is set
  finishPiece(job, i, rc, adler);
  return true;
}

void helperMain(Job& job) {
  RawDeflate stream(job.level);
  while (deflateNext(job, stream)) {
  }
}

// Stops and joins the helpers when the caller leaves, on every path.
struct Helpers {
  Job& job;
  std::vector<std::thread> threads;
  ~Helpers() {
    job.stop.store(true);
    for (std::thread& t : threads) t.join();
  }
};

// Starts up to n helpers; a system that refuses a thread leaves fewer (the
// caller deflates alone when none starts).
void startHelpers(Helpers& helpers, unsigned n) {
  for (unsigned k = 0; k < n; ++k) {
    try {
      helpers.threads.emplace_back(helperMain, std::ref(helpers.job));
    } catch (const std::system_error&) {
      return;
    }
  }
}

// The two header bytes zlib writes for window 15 at this level.
void zlibHeader(int level, uint8_t header[2]) {
  const unsigned flags = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
  unsigned h = (0x78u << 8) | (flags << 6);
  h += 31 - h % 31;
  header[0] = static_cast<uint8_t>(h >> 8);
  header[1] = static_cast<uint8_t>(h);
}

bool pieceDone(Job& job, size_t i) {
  std::lock_guard guard(job.lock);
  return job.pieces[i].done;
}

// Waits until piece i is done. Meanwhile the caller deflates the pieces no
// helper has claimed yet, as one helper more (it deflates every piece when
// none runs): handing on what is done costs far less than deflating it.
Piece& awaitPiece(Job& job, size_t i, bool alone, RawDeflate& own) {
  while ((alone || own.status() == 0) && !pieceDone(job, i) && deflateNext(job, own)) {
  }
  std::unique_lock guard(job.lock);
  job.ready.wait(guard, [&] { return job.pieces[i].done; });
  return job.pieces[i];
}

}  // namespace

unsigned deflateHelpersFor(size_t inputBytes) {
  if (inputBytes < kDeflateInPiecesFrom) return 0;
  const unsigned cores = platform::usableProcessors();
  const size_t pieces = (inputBytes + kDeflatePieceBytes - 1) / kDeflatePieceBytes;
  return static_cast<unsigned>(std::min<size_t>({cores - 1, kMostHelpers, pieces}));
}

namespace {

int checkedLevel(int level) { return level == Z_DEFAULT_COMPRESSION ? 6 : level; }

int writeHeader(int level, const ByteSink& sink) {
  if (level < 0 || level > Z_BEST_COMPRESSION) return kZlibStreamError;
  uint8_t header[2];
  zlibHeader(level, header);
  return sink(header, sizeof header) ? 0 : kZlibIoError;
}

int writeTrailer(uLong adler, const ByteSink& sink) {
  const uint8_t trailer[4] = {static_cast<uint8_t>(adler >> 24), static_cast<uint8_t>(adler >> 16),
                              static_cast<uint8_t>(adler >> 8), static_cast<uint8_t>(adler)};
  return sink(trailer, sizeof trailer) ? 0 : kZlibIoError;
}

// Deflates one part of the stream in pieces and hands them to the sink in
// order, adding the part to the running Adler-32.
int deflatePart(std::span<const uint8_t> input, std::span<const uint8_t> before, bool last, int level, unsigned threads,
                const ByteSink& sink, uLong& adler) {
  Job job;
  job.input = input;
  job.before = before;
  job.last = last;
  job.level = level;
  job.count = std::max<size_t>(1, (input.size() + kDeflatePieceBytes - 1) / kDeflatePieceBytes);
  try {
    job.pieces.resize(job.count);
  } catch (const std::bad_alloc&) {
    return kZlibNoMemory;
  }
  RawDeflate own(level);
  Helpers helpers{job, {}};
  startHelpers(helpers, std::min<size_t>(threads, job.count));
  const bool alone = helpers.threads.empty();
  for (size_t i = 0; i < job.count; ++i) {
    Piece& p = awaitPiece(job, i, alone, own);
    if (p.rc != 0) return p.rc;
    if (!sink(p.out.data(), p.out.size())) return kZlibIoError;
    std::vector<uint8_t>().swap(p.out);
    adler = adler32_combine(adler, p.adler, static_cast<z_off_t>(pieceInput(job, i).size()));
  }
  return 0;
}

}  // namespace

int deflateInPieces(std::span<const uint8_t> input, int level, unsigned threads, const ByteSink& sink) {
  level = checkedLevel(level);
  if (const int rc = writeHeader(level, sink); rc != 0) return rc;
  uLong adler = 1;
  if (const int rc = deflatePart(input, {}, true, level, threads, sink, adler); rc != 0) return rc;
  return writeTrailer(adler, sink);
}

PieceDeflateStream::PieceDeflateStream(int level, unsigned threads, const ByteSink& sink)
    : level_(checkedLevel(level)), threads_(threads), sink_(sink) {}

int PieceDeflateStream::begin() {
  adler_ = 1;
  window_.clear();
  return writeHeader(level_, sink_);
}

int PieceDeflateStream::push(std::span<const uint8_t> part, bool last) {
  uLong adler = adler_;
  if (const int rc = deflatePart(part, window_, last, level_, threads_, sink_, adler); rc != 0) return rc;
  adler_ = adler;
  if (last) return writeTrailer(adler_, sink_);
  try {
    // The next part's first piece reaches back over the cut as the others do.
    const std::span<const uint8_t> tail = part.last(std::min(part.size(), kWindowBytes));
    if (tail.size() < kWindowBytes) {
      window_.insert(window_.end(), tail.begin(), tail.end());
      if (window_.size() > kWindowBytes) window_.erase(window_.begin(), window_.end() - kWindowBytes);
    } else {
      window_.assign(tail.begin(), tail.end());
    }
  } catch (const std::bad_alloc&) {
    return kZlibNoMemory;
  }
  return 0;
}

}  // namespace vorn
