// The estimate of the seconds a transfer has left, as the backup and restore
// progress rows post it: a ring of the last eight guesses, each the mean of a
// guess from the bytes and one from the files, so that one very large or very
// small file does not swing the figure. Guarded by the status lock of the
// writer that owns it.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>

namespace vorn {

struct TransferEstimate {
  bool reset = true;  // no reference time yet
  std::chrono::steady_clock::time_point reference{};
  std::array<uint64_t, 8> samples{};
  size_t next = 0;
  size_t count = 0;
  uint64_t lastBytesDone = 0;
};

// Takes the reference time and empties the ring.
void estimateStart(TransferEstimate& e);
// Whole seconds since the reference time (0 before it was taken).
uint64_t estimateElapsed(const TransferEstimate& e);

// Seconds left for the part not yet done, judged by the time the done part
// took: elapsed x (total - done) / done. 0 when nothing is done yet or
// everything is (done at or beyond total); never wraps, however large the
// figures.
uint64_t secondsLeft(uint64_t elapsed, uint64_t total, uint64_t done);

// Adds a guess when the bytes done moved since the last one; once the ring
// is full, etaSeconds becomes the mean of its eight guesses (otherwise it is
// left as it was).
void estimateSample(TransferEstimate& e, uint64_t totalBytes, uint64_t bytesDone, uint64_t totalFiles,
                    uint64_t filesDone, uint64_t& etaSeconds);

// done x 100 / total, at most 100; 100 when total is 0.
uint64_t cappedPercent(uint64_t done, uint64_t total);

}  // namespace vorn
