// Deflating one large buffer on several threads into ONE ordinary zlib
// stream, byte for byte readable by any zlib inflate.
//
// The input is cut into pieces of kDeflatePieceBytes. Each piece is deflated
// raw at the caller's level (window 15, memory level 8, default strategy),
// primed with the 32 KiB of input before it, so that matches reach back over
// the cut as in a single stream. Every piece but the last ends with a sync
// flush (an empty stored block: byte aligned, not final), the last with the
// final block. The pieces are joined behind the zlib header and the stream
// ends with the Adler-32 of the whole input. The ratio is that of a single
// stream within a few bytes per piece.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/runs/format/local_transforms.h"

namespace vorn {

constexpr size_t kDeflatePieceBytes = size_t{1} << 20;

// Inputs at least this large are worth the threads.
constexpr size_t kDeflateInPiecesFrom = 4 * kDeflatePieceBytes;

// Deflates input at level (1..9) as one zlib stream, on up to `threads`
// threads besides the caller's (which deflates the pieces they have not
// claimed while it waits for the next one in order), and hands the stream
// to the sink in order while later pieces are still being deflated. 0; kZlibStreamError for a
// level zlib does not know; kZlibNoMemory; kZlibIoError when the sink
// refused bytes. After a failure the sink has had a prefix of the stream
// only. Every thread it started is joined before it returns.
[[nodiscard]] int deflateInPieces(std::span<const uint8_t> input, int level, unsigned threads, const ByteSink& sink);

// The same for an input too long to hold at once, handed over in parts:
// each part is deflated in pieces on the threads as above, primed with the
// end of the part before it, and the parts join into the one stream.
// begin writes the zlib header; push hands over the next part (`last` for
// the final one, which may be empty); the trailer follows the last part.
// Results as deflateInPieces'; after a failure the stream is abandoned.
class PieceDeflateStream {
 public:
  PieceDeflateStream(int level, unsigned threads, const ByteSink& sink);
  [[nodiscard]] int begin();
  [[nodiscard]] int push(std::span<const uint8_t> part, bool last);

 private:
  int level_;
  unsigned threads_;
  const ByteSink& sink_;
  unsigned long adler_ = 1;
  std::vector<uint8_t> window_;  // the last 32 KiB handed over
};

// How many helper threads deflateInPieces is worth for an input of this
// size on this machine (0: deflate it on the caller's thread).
unsigned deflateHelpersFor(size_t inputBytes);

}  // namespace vorn
