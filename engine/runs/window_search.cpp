#include "engine/runs/window_search.h"

#include <algorithm>

#include "engine/foundation/config/stop_request.h"
#include "platform/result_codes.h"

namespace vorn {

namespace {

constexpr size_t kFlagStep = 64 * 1024;  // positions between polls of the flags (a power of two)
// A filter beyond the second-level cache is read in batches: the checksums
// of a batch are rolled first and their words asked for at once, so that the
// reads overlap. A smaller filter is cheaper read as it comes.
constexpr uint64_t kBatchedFilterBytes = 1024 * 1024;
constexpr size_t kBatch = 32;

class Search {
 public:
  Search(const Settings& settings, RHashTable& table, const RHashView& view, const uint8_t* data, size_t positions,
         size_t length, int64_t rh)
      : settings_(settings), table_(table), view_(view), filter_(rhashtab_filter(view)), data_(data), positions_(positions),
        length_(length), weight_(static_cast<uint32_t>(length)), s1_(static_cast<uint32_t>(rh)),
        s2_(static_cast<uint32_t>(static_cast<uint64_t>(rh) >> 32)) {}

  int run(WindowMatch& match) {
    match = WindowMatch{positions_, 0, 0, 0};
    const bool batched = filter_.wordCount * sizeof(uint64_t) > kBatchedFilterBytes;
    for (size_t start = 1; start < positions_; start += kFlagStep) {
      if (stopRequested(settings_)) return platform::kResultCancelled;
      const size_t end = std::min(positions_, start + kFlagStep);
      if (batched ? runBatched(start, end, match) : runPlain(start, end, match)) return 0;
    }
    match.last = pack(s1_, s2_);
    return 0;
  }

 private:
  void roll(size_t i) {
    const uint8_t out = data_[i - 1], in = data_[i + length_ - 1];
    s1_ += in - out;
    s2_ += s1_ - weight_ * out;
  }

  // A position the filter let through: is its window stored?
  bool confirm(size_t i, int64_t value, WindowMatch& match) {
    if (value == lastEmpty_) return false;
    bool computed = false;
    int64_t blockID = 0;
    if (rhashtab_match(table_, view_, value, data_ + i, length_, blockID, nullptr, &computed)) {
      match = WindowMatch{i, value, blockID, 0};
      return true;
    }
    if (!computed) lastEmpty_ = value;
    return false;
  }

  static int64_t pack(uint32_t s1, uint32_t s2) { return static_cast<int64_t>(uint64_t{s1} | (uint64_t{s2} << 32)); }

  // The filter's fields in locals: the loop keeps them in registers.
  bool runPlain(size_t start, size_t end, WindowMatch& match) {
    const std::atomic<uint64_t>* words = filter_.words;
    const uint64_t wordCount = filter_.wordCount;
    uint32_t s1 = s1_, s2 = s2_;
    for (size_t i = start; i < end; ++i) {
      const uint8_t out = data_[i - 1], in = data_[i + length_ - 1];
      s1 += in - out;
      s2 += s1 - weight_ * out;
      const uint64_t bits = RHashFilterView::bitsOf(s1, s2);
      if ((words[RHashFilterView::wordOf(s2, wordCount)].load(std::memory_order_relaxed) & bits) == bits) [[unlikely]] {
        if (confirm(i, pack(s1, s2), match)) return true;
      }
    }
    s1_ = s1;
    s2_ = s2;
    return false;
  }

  bool runBatched(size_t start, size_t end, WindowMatch& match) {
    const std::atomic<uint64_t>* words = filter_.words;
    const uint64_t wordCount = filter_.wordCount;
    int64_t batch[kBatch];
    for (size_t first = start; first < end; first += kBatch) {
      const size_t n = std::min(kBatch, end - first);
      for (size_t j = 0; j < n; ++j) {
        roll(first + j);
        batch[j] = pack(s1_, s2_);
        __builtin_prefetch(words + RHashFilterView::wordOf(s2_, wordCount));
      }
      for (size_t j = 0; j < n; ++j)
        if (filter_.mayContain(batch[j])) [[unlikely]]
          if (confirm(first + j, batch[j], match)) return true;
    }
    return false;
  }

  const Settings& settings_;
  RHashTable& table_;
  const RHashView& view_;
  const RHashFilterView filter_;  // the hot read path, inlined
  const uint8_t* data_;
  const size_t positions_, length_;
  const uint32_t weight_;
  uint32_t s1_, s2_;
  int64_t lastEmpty_ = kNoChecksum;  // a checksum the table holds no pair of
};

}  // namespace

int searchWindows(const Settings& settings, RHashTable& table, const RHashView& view, const uint8_t* data,
                  size_t positions, size_t length, int64_t rh, WindowMatch& match) {
  return Search(settings, table, view, data, positions, length, rh).run(match);
}

}  // namespace vorn
