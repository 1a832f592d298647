#include "scheduler/console/monitor/transfer_rate.h"

#include <deque>
#include <mutex>

#include "scheduler/console/monitor/progress_clock.h"
#include "scheduler/service/service_state.h"

// The samples of the transfer the service's polls follow.
struct vorn::service::ServiceState::TransferRates {
  struct Sample {
    uint64_t when = 0, bytes = 0;
  };
  std::mutex lock;
  int64_t session = -1;
  std::deque<Sample> samples;
  uint64_t movedAt = 0;  // the service's time when the count last grew
};

namespace vorn::console {

namespace {

constexpr uint64_t kWindow = 10 * kTicksPerSecond;
constexpr uint64_t kStillFor = 15 * kTicksPerSecond;

using Sample = service::ServiceState::TransferRates::Sample;

}  // namespace

std::optional<double> sampleTransferRate(service::ServiceState& state, int64_t session, uint64_t rowTicks,
                                         uint64_t bytesDone, uint64_t nowTicks) {
  service::ServiceState::TransferRates& st = state.transferRates.get();
  std::lock_guard<std::mutex> guard(st.lock);
  if (st.session != session || (!st.samples.empty() && (bytesDone < st.samples.back().bytes ||
                                                         rowTicks < st.samples.back().when))) {
    st.session = session;
    st.samples.clear();
    st.movedAt = nowTicks;
  }
  if (!st.samples.empty() && bytesDone > st.samples.back().bytes) st.movedAt = nowTicks;
  if (nowTicks > st.movedAt && nowTicks - st.movedAt >= kStillFor) return 0.0;
  // One sample for each row the engine wrote: polls of the same row add
  // nothing.
  if (st.samples.empty() || rowTicks > st.samples.back().when) st.samples.push_back({rowTicks, bytesDone});
  // The oldest sample kept is the newest one at least a window back.
  while (st.samples.size() > 2 && rowTicks - st.samples[1].when >= kWindow) st.samples.pop_front();
  const Sample& first = st.samples.front();
  const Sample& last = st.samples.back();
  if (last.when <= first.when) return std::nullopt;
  return static_cast<double>(last.bytes - first.bytes) * kTicksPerSecond / static_cast<double>(last.when - first.when);
}

}  // namespace vorn::console
