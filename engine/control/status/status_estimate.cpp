/*
 * Works out progress figures from plain counts and a steady clock. After estimateStart, each
 * sample turns the elapsed time into two guesses, by bytes and by files, and their mean enters a
 * ring that yields the seconds left once full.
 */
#include "engine/control/status/status_estimate.h"

#include <algorithm>

namespace vorn {

void estimateStart(TransferEstimate& e) {
  e.reset = false;
  e.reference = std::chrono::steady_clock::now();
  e.samples.fill(0);
  e.next = 0;
  e.count = 0;
}

uint64_t estimateElapsed(const TransferEstimate& e) {
  if (e.reset) return 0;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - e.reference);
  return static_cast<uint64_t>(std::max<int64_t>(0, seconds.count()));
}

uint64_t secondsLeft(uint64_t elapsed, uint64_t total, uint64_t done) {
  if (done == 0 || done >= total) return 0;
  // Multiplied in 128 bits before dividing: 10 seconds for 40 of 100 gives 10 x 60 / 40 = 15.
  const unsigned __int128 left = static_cast<unsigned __int128>(elapsed) * (total - done) / done;
  return left > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(left);
}

void estimateSample(TransferEstimate& e, uint64_t totalBytes, uint64_t bytesDone, uint64_t totalFiles,
                    uint64_t filesDone, uint64_t& etaSeconds) {
  if (e.reset || bytesDone == e.lastBytesDone) return;
  e.lastBytesDone = bytesDone;
  const uint64_t elapsed = estimateElapsed(e);
  const uint64_t a = secondsLeft(elapsed, totalBytes, bytesDone);
  const uint64_t b = secondsLeft(elapsed, totalFiles, filesDone);
  // The mean without overflowing a + b; the last term restores the half lost twice when both are
  // odd: 5 and 7 give 2 + 3 + 1 = 6.
  e.samples[e.next] = a / 2 + b / 2 + (a & b & 1);
  e.next = (e.next + 1) % e.samples.size();
  e.count = std::min(e.count + 1, e.samples.size());
  if (e.count < e.samples.size()) return;
  unsigned __int128 sum = 0;
  for (uint64_t s : e.samples) sum += s;
  etaSeconds = static_cast<uint64_t>(sum / e.samples.size());
}

uint64_t cappedPercent(uint64_t done, uint64_t total) {
  if (total == 0) return 100;
  const unsigned __int128 p = static_cast<unsigned __int128>(done) * 100 / total;
  return p > 100 ? 100 : static_cast<uint64_t>(p);
}

}  // namespace vorn
