// The pace of a transfer over its last seconds: the bytes done that the
// polls read from the progress row, against the row's own date, so that
// the pace is the engine's and not the pollers'. Shared by every browser:
// the service's state keeps it.
#pragma once
#include <cstdint>
#include <optional>

namespace vorn::service {
struct ServiceState;
}

namespace vorn::console {

// Records what a poll read of the session's row (its date in ticks, the
// bytes done) and answers the bytes per second over about the last ten
// seconds of the row's dates; nothing until two rows of different dates
// were seen. A new session, or bytes done that went back, start afresh.
// A count that has not moved for kStillFor by the service's clock (nowTicks)
// has a pace of 0, however it went before: a stalled or stopping run has no
// time left to tell.
std::optional<double> sampleTransferRate(service::ServiceState& state, int64_t session, uint64_t rowTicks,
                                         uint64_t bytesDone, uint64_t nowTicks);

}  // namespace vorn::console
