// The service's record: the run state its selection code takes.
#include "scheduler/service/service_state.h"

#include <gtest/gtest.h>

#include "engine/foundation/time/clock.h"
#include "engine/foundation/time/file_time.h"
#include "engine/selection/model/selection_list.h"

namespace vorn::test {
namespace {

// The selection code's "today" is the service's clock's, also when a test
// sets that clock after the record was made: seven days in a row give seven
// weekdays, where the system's clock would give one.
TEST(ServiceStateTest, TheSelectionRunReadsTheServicesClock) {
  service::ServiceState state;
  constexpr int64_t kDay = 86400;
  for (int64_t day = 0; day < 7; ++day) {
    state.clock = fixedClock(fileTimeFromPosix(1904281689 + day * kDay));  // from 2030-05-06 07:08:09 UTC
    EXPECT_EQ(clockLocalTime(state.clock).tm_wday, selectionWeekday(state.selectionRun)) << day;
  }
}

}  // namespace
}  // namespace vorn::test
