#include "engine/runs/backup/rolling_checksum.h"

#include <algorithm>

namespace vorn {

namespace {

// The flags are polled once per step, not per byte.
constexpr size_t kFlagStep = 64 * 1024;

struct Sums {
  uint64_t s1 = 0;
  uint32_t s2 = 0;
  void add(const uint8_t* p, size_t n) {
    uint64_t a = s1;
    uint32_t b = s2;
    for (size_t i = 0; i < n; ++i) {
      a += p[i];
      b += static_cast<uint32_t>(a);
    }
    s1 = a;
    s2 = b;
  }
  int64_t value() const { return static_cast<int64_t>(s1 | (uint64_t{s2} << 32)); }
};

}  // namespace

int64_t windowChecksum(const uint8_t* bytes, size_t length) {
  if (!bytes || length == 0) return 0;
  Sums sums;
  sums.add(bytes, length);
  return sums.value();
}

int64_t rollingChecksum(const Settings& settings, const uint8_t* bytes, int64_t length) {
  if (!bytes || length < 1) return 0;
  if (settings.run.cancelFlag.load(std::memory_order_relaxed) != 0) return 0;
  Sums sums;
  for (size_t done = 0, total = static_cast<size_t>(length); done < total; done += kFlagStep) {
    if (settings.run.fatalFlag.load(std::memory_order_relaxed) != 0) break;
    sums.add(bytes + done, std::min(kFlagStep, total - done));
  }
  return sums.value();
}

}  // namespace vorn
