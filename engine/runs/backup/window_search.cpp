#include "engine/runs/backup/window_search.h"

#include <algorithm>

#include "engine/foundation/config/stop_request.h"
#include "platform/result_codes.h"

namespace vorn {

namespace {

constexpr size_t kFlagStep = 64 * 1024;  // positions between polls of the flags (a power of two)

class Search {
 public:
  Search(const Settings& settings, RHashTable& table, const RHashView& view, const uint8_t* data, size_t positions,
         size_t length, int64_t rh)
      : settings_(settings), table_(table), view_(view), filter_(rhashtab_filter(view)), data_(data), positions_(positions),
        length_(length), weight_(static_cast<uint32_t>(length)), s1_(static_cast<uint32_t>(rh)),
        s2_(static_cast<uint32_t>(static_cast<uint64_t>(rh) >> 32)) {}

  int run(WindowMatch& match) {
    match = WindowMatch{positions_, 0, 0, 0};
    for (size_t start = 1; start < positions_; start += kFlagStep) {
      if (stopRequested(settings_)) return platform::code(platform::Result::Cancelled);
      const size_t end = std::min(positions_, start + kFlagStep);
      if (filter_.bandCount ? runStretch<true>(start, end, match) : runStretch<false>(start, end, match)) return 0;
    }
    match.last = pack(s1_, s2_);
    return 0;
  }

 private:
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

  // The filter's fields in a local: the loop keeps them in registers. The
  // words read lie close together (rhashtable.h), so they are read as they
  // come, without prefetching ahead. A filter without bands (a small one)
  // has a loop of its own, without the band's lookup.
  template <bool kBands>
  bool runStretch(size_t start, size_t end, WindowMatch& match) {
    RHashFilterView filter = filter_;
    if (!kBands) filter.bandCount = 0;  // a constant the compiler folds away
    uint32_t s1 = s1_, s2 = s2_;
    for (size_t i = start; i < end; ++i) {
      const uint8_t out = data_[i - 1], in = data_[i + length_ - 1];
      s1 += in - out;
      s2 += s1 - weight_ * out;
      if (filter.mayContain(s1, s2)) [[unlikely]] {
        if (confirm(i, pack(s1, s2), match)) return true;
      }
    }
    s1_ = s1;
    s2_ = s2;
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
