#include "engine/runs/backup/rolling_checksum.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorn {

namespace {

// The flags are polled once per step, not per byte.
constexpr size_t kFlagStep = 64 * 1024;

struct Sums {
  uint64_t s1 = 0;
  uint32_t s2 = 0;
  void add(const uint8_t* p, size_t n) {
    const size_t wide = addWide(p, n);
    addBytes(p + wide, n - wide);
  }
  int64_t value() const { return static_cast<int64_t>(s1 | (uint64_t{s2} << 32)); }

 private:
  // One byte at a time: s2 adds the running s1 after each byte.
  void addBytes(const uint8_t* p, size_t n) {
    uint64_t a = s1;
    uint32_t b = s2;
    for (size_t i = 0; i < n; ++i) {
      a += p[i];
      b += static_cast<uint32_t>(a);
    }
    s1 = a;
    s2 = b;
  }

  // The same sums over whole groups of 16 bytes, 16 bytes a step; the
  // bytes taken. Over a group x[0..16) after a running s1 of a, s2 gains
  // 16 a + sum (16 - j) x[j]: the groups' own sums, the sums before each
  // group, and the weighted bytes are kept apart and joined at the end, s2
  // modulo 2^32 as the byte-at-a-time rule keeps it.
  size_t addWide(const uint8_t* p, size_t n) {
#if defined(__SSE2__)
    const size_t groups = n / 16;
    if (groups == 0) return 0;
    const __m128i zero = _mm_setzero_si128();
    const __m128i weightsLow = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    const __m128i weightsHigh = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    __m128i sums = zero, before = zero, weighted = zero;  // 64-bit lanes, 64-bit lanes, 32-bit lanes
    for (size_t k = 0; k < groups; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      before = _mm_add_epi64(before, sums);
      sums = _mm_add_epi64(sums, _mm_sad_epu8(v, zero));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), weightsLow));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), weightsHigh));
    }
    alignas(16) uint64_t sumLanes[2], beforeLanes[2];
    alignas(16) uint32_t weightedLanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(sumLanes), sums);
    _mm_store_si128(reinterpret_cast<__m128i*>(beforeLanes), before);
    _mm_store_si128(reinterpret_cast<__m128i*>(weightedLanes), weighted);
    s2 += static_cast<uint32_t>(groups * 16) * static_cast<uint32_t>(s1) +
          16u * static_cast<uint32_t>(beforeLanes[0] + beforeLanes[1]) + weightedLanes[0] + weightedLanes[1] +
          weightedLanes[2] + weightedLanes[3];
    s1 += sumLanes[0] + sumLanes[1];
    return groups * 16;
#else
    (void)p;
    (void)n;
    return 0;
#endif
  }
};

}  // namespace

int64_t windowChecksum(const uint8_t* bytes, size_t length) {
  if (!bytes || length == 0) return 0;
  Sums sums;
  sums.add(bytes, length);
  return sums.value();
}

int64_t rollingChecksum(const RunState& run, const uint8_t* bytes, int64_t length) {
  if (!bytes || length < 1) return 0;
  if (run.cancelFlag.load(std::memory_order_relaxed) != 0) return 0;
  Sums sums;
  for (size_t done = 0, total = static_cast<size_t>(length); done < total; done += kFlagStep) {
    if (run.fatalFlag.load(std::memory_order_relaxed) != 0) break;
    sums.add(bytes + done, std::min(kFlagStep, total - done));
  }
  return sums.value();
}

}  // namespace vorn
