// Deflating in pieces on several threads: what comes out is one ordinary
// zlib stream that plain zlib inflates to the input, whatever the size,
// the data and the number of threads.
#include "engine/runs/format/piece_deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/host/host.h"
#include "support/test_support.h"

namespace vorn {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kPiece = kDeflatePieceBytes;

Bytes text(size_t n) {
  Bytes out;
  std::mt19937 rng(11);
  static const std::string words[] = {"vault ", "block ", "restore ", "catalogue ", "session\n", "backup ", "key "};
  while (out.size() < n) {
    const std::string& w = words[rng() % 7];
    out.insert(out.end(), w.begin(), w.end());
  }
  out.resize(n);
  return out;
}

Bytes noise(size_t n, uint32_t seed) {
  const std::string bytes = test::noise(n, seed);
  return Bytes(bytes.begin(), bytes.end());
}

int deflateAll(const Bytes& input, int level, unsigned threads, Bytes& out) {
  out.clear();
  return deflateInPieces(input, level, threads, [&out](const uint8_t* p, size_t n) {
    out.insert(out.end(), p, p + n);
    return true;
  });
}

// Plain zlib's one-call inflate, which checks the header and the Adler-32.
Bytes inflatedByZlib(const Bytes& stream, size_t expected) {
  Bytes out(expected + 1);
  uLongf size = out.size();
  EXPECT_EQ(Z_OK, uncompress(out.data(), &size, stream.data(), stream.size()));
  out.resize(size);
  return out;
}

TEST(PieceDeflate, PlainZlibInflatesEverySizeAndThreadCount) {
  struct Case {
    const char* name;
    Bytes input;
  } cases[] = {
      {"empty", {}},
      {"one byte", text(1)},
      {"one piece less one", text(kPiece - 1)},
      {"one piece", text(kPiece)},
      {"one piece and one", text(kPiece + 1)},
      {"two pieces", text(2 * kPiece)},
      {"several pieces and a tail", text(5 * kPiece + 4097)},
      {"noise over pieces", noise(3 * kPiece + 7, 3)},
      {"text then noise", [] {
         Bytes b = text(2 * kPiece + 100);
         const Bytes n = noise(kPiece + 900, 4);
         b.insert(b.end(), n.begin(), n.end());
         return b;
       }()},
  };
  const std::pair<unsigned, int> runs[] = {{0, 5}, {1, 1}, {3, 5}, {8, 9}};  // threads, level
  for (const Case& c : cases) {
    for (const auto& [threads, level] : runs) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads, level " +
                   std::to_string(level));
      Bytes stream;
      ASSERT_EQ(0, deflateAll(c.input, level, threads, stream));
      EXPECT_TRUE(inflatedByZlib(stream, c.input.size()) == c.input);
      // The header zlib writes itself at this level.
      Bytes own(compressBound(1));
      uLongf ownSize = own.size();
      ASSERT_EQ(Z_OK, compress2(own.data(), &ownSize, c.input.data(), 0, level));
      EXPECT_EQ(own[0], stream[0]);
      EXPECT_EQ(own[1], stream[1]);
    }
  }
}

// Each piece reaches back over the cut into the piece before it: data that
// repeats a pattern of noise is as small as in a single zlib stream (without
// the window every cut would cost the pattern again), and the stream is the
// same whatever the number of threads.
TEST(PieceDeflate, PiecesSeeTheWindowBeforeThem) {
  const Bytes pattern = noise(20000, 9);
  Bytes input;
  while (input.size() < 8 * kPiece) input.insert(input.end(), pattern.begin(), pattern.end());
  Bytes alone, spread;
  ASSERT_EQ(0, deflateAll(input, 5, 0, alone));
  ASSERT_EQ(0, deflateAll(input, 5, 4, spread));
  EXPECT_TRUE(alone == spread);
  Bytes single(compressBound(input.size()));
  uLongf singleSize = single.size();
  ASSERT_EQ(Z_OK, compress2(single.data(), &singleSize, input.data(), input.size(), 5));
  EXPECT_LT(spread.size(), singleSize + 4 * 1024u);  // 7 cuts would cost 7 patterns of 20 KB
  EXPECT_TRUE(inflatedByZlib(spread, input.size()) == input);
}

// The caller deflates the pieces its helpers have not claimed while it
// waits for the next one in order: whichever thread deflates a piece, and
// in whatever order they finish, the stream is the one the caller makes
// alone.
TEST(PieceDeflate, TheStreamIsTheSameWhoeverDeflatesEachPiece) {
  Bytes input = text(6 * kPiece + 333);
  const Bytes tail = noise(2 * kPiece, 5);
  input.insert(input.end(), tail.begin(), tail.end());
  Bytes alone;
  ASSERT_EQ(0, deflateAll(input, 6, 0, alone));
  for (unsigned threads : {1u, 2u, 3u, 8u}) {
    SCOPED_TRACE(std::to_string(threads) + " helpers");
    Bytes spread;
    ASSERT_EQ(0, deflateAll(input, 6, threads, spread));
    EXPECT_TRUE(spread == alone);
  }
  EXPECT_TRUE(inflatedByZlib(alone, input.size()) == input);
}

// A sink that refuses stops the work with an I/O result (threads joined on
// the way out); a level zlib does not know is refused before anything.
TEST(PieceDeflate, RefusedSinkAndBadLevel) {
  const Bytes input = text(6 * kPiece);
  for (size_t refuseAt : {0u, 1u, 3u}) {
    size_t calls = 0;
    const int rc = deflateInPieces(input, 5, 3, [&](const uint8_t*, size_t) { return calls++ != refuseAt; });
    EXPECT_EQ(kZlibIoError, rc) << refuseAt;
    EXPECT_EQ(refuseAt + 1, calls);
  }
  size_t calls = 0;
  EXPECT_EQ(kZlibStreamError, deflateInPieces(input, 10, 3, [&](const uint8_t*, size_t) { return ++calls > 0; }));
  EXPECT_EQ(0u, calls);
}

// Deflates input handed over in parts of the given sizes (the last part is
// what is left, possibly nothing) through a PieceDeflateStream.
int deflateInParts(const Bytes& input, const std::vector<size_t>& parts, unsigned threads, Bytes& out) {
  out.clear();
  const ByteSink sink = [&out](const uint8_t* p, size_t n) {
    out.insert(out.end(), p, p + n);
    return true;
  };
  PieceDeflateStream stream(5, threads, sink);
  int rc = stream.begin();
  size_t at = 0;
  for (size_t n : parts) {
    if (rc != 0) return rc;
    rc = stream.push(std::span<const uint8_t>(input).subspan(at, n), false);
    at += n;
  }
  return rc != 0 ? rc : stream.push(std::span<const uint8_t>(input).subspan(at), true);
}

// A file too long to hold is deflated part by part into the one stream:
// parts cut at piece boundaries give the stream of the whole input byte for
// byte; parts cut anywhere (a window shorter than 32 KiB carried over, an
// empty last part) still inflate to the input, at the single stream's size.
TEST(PieceDeflate, PartsJoinIntoTheOneStream) {
  const Bytes pattern = noise(20000, 7);
  Bytes input = text(3 * kPiece + 5000);
  while (input.size() < 7 * kPiece) input.insert(input.end(), pattern.begin(), pattern.end());
  Bytes whole;
  ASSERT_EQ(0, deflateAll(input, 5, 3, whole));
  const size_t rest = input.size() - 4 * kPiece;
  struct Case {
    const char* name;
    std::vector<size_t> parts;
    bool sameBytes;
  } cases[] = {
      {"piece boundaries", {2 * kPiece, kPiece, kPiece}, true},
      {"an empty last part", {4 * kPiece, rest}, false},
      {"anywhere", {kPiece + 17, 1000, 10, 2 * kPiece + 3}, false},
  };
  for (const Case& c : cases) {
    for (unsigned threads : {0u, 4u}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " helpers");
      Bytes stream;
      ASSERT_EQ(0, deflateInParts(input, c.parts, threads, stream));
      EXPECT_TRUE(inflatedByZlib(stream, input.size()) == input);
      if (c.sameBytes) {
        EXPECT_TRUE(stream == whole);
      }
      EXPECT_LT(stream.size(), whole.size() + 4 * 1024u);  // each cut reaches back over it
    }
  }
}

TEST(PieceDeflate, HelpersOnlyForLargeInputs) {
  EXPECT_EQ(0u, deflateHelpersFor(0));
  EXPECT_EQ(0u, deflateHelpersFor(kDeflateInPiecesFrom - 1));
  if (platform::usableProcessors() > 1) {
    EXPECT_GT(deflateHelpersFor(kDeflateInPiecesFrom), 0u);
  }
  EXPECT_LE(deflateHelpersFor(size_t{1} << 30), 7u);
}

}  // namespace
}  // namespace vorn
