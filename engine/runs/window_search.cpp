#include "engine/runs/window_search.h"

#include <algorithm>

namespace vorn {

namespace {
constexpr size_t kFlagStep = 64 * 1024;  // positions between polls of the flags
constexpr int kCancelled = 1223;
}  // namespace

int searchWindows(const Settings& settings, RHashTable& table, const RHashView& view, const uint8_t* data,
                  size_t positions, size_t length, int64_t rh, WindowMatch& match) {
  match = WindowMatch{positions, 0, 0};
  const RHashFilter& filter = *view->filter;
  uint32_t s1 = static_cast<uint32_t>(rh), s2 = static_cast<uint32_t>(static_cast<uint64_t>(rh) >> 32);
  const uint32_t weight = static_cast<uint32_t>(length);
  int64_t lastEmpty = kNoChecksum;  // a checksum the table holds no pair of
  for (size_t start = 1; start < positions; start += kFlagStep) {
    if (settings.cancelFlag.load(std::memory_order_relaxed) != 0 ||
        settings.fatalFlag.load(std::memory_order_relaxed) != 0)
      return kCancelled;
    const size_t end = std::min(positions, start + kFlagStep);
    for (size_t i = start; i < end; ++i) {
      const uint8_t out = data[i - 1], in = data[i + length - 1];
      s1 += in - out;
      s2 += s1 - weight * out;
      if (!filter.mayContain(s1, s2)) [[likely]]
        continue;
      const int64_t value = static_cast<int64_t>(uint64_t{s1} | (uint64_t{s2} << 32));
      if (value == lastEmpty) continue;
      bool computed = false;
      int64_t blockID = 0;
      if (rhashtab_match(table, view, value, data + i, length, blockID, nullptr, &computed)) {
        match = WindowMatch{i, value, blockID};
        return 0;
      }
      if (!computed) lastEmpty = value;
    }
  }
  return 0;
}

}  // namespace vorn
