// The exit status of each result code: one byte, distinct for every code the
// engine names, never one a shell reads as "ended by a signal", and turned
// back into the code by the service.
#include <gtest/gtest.h>

#include <map>

#include "platform/exit_status.h"

namespace platform {
namespace {

TEST(ExitStatus, NamedCodesHaveDistinctStatusesOutsideTheSignalRange) {
  const int named[] = {0,  1,   3,   87,  120, 124, 253, 254, 717, 765, 911, 1223, 2202, -1,  -55, -123, -707,
                       -3489, -7, -9, -11, -12, -13, -14, -15, -16, -17, -18, -19, -715, -800, -50, -51, -52, -53, -54, -56};
  std::map<int, int> codeOfStatus;
  for (int code : named) {
    SCOPED_TRACE(code);
    const int status = exitStatusOfResult(code);
    EXPECT_GE(status, 0);
    EXPECT_LE(status, 255);
    EXPECT_FALSE(status >= 126 && status <= 159) << "reads as a shell's or a signal's status";
    EXPECT_TRUE(codeOfStatus.emplace(status, code).second) << "shares " << status << " with " << codeOfStatus[status];
    int back = 12345;
    EXPECT_TRUE(resultOfExitStatus(status, back));
    EXPECT_EQ(code, back);
  }
  EXPECT_EQ(202, exitStatusOfResult(911));
  EXPECT_EQ(200, exitStatusOfResult(717));
}

TEST(ExitStatus, OtherCodesShareAStatusThatGivesNoCodeBack) {
  const struct {
    int code;
    int status;
  } cases[] = {{125, 125}, {700, 125}, {4321, 125}, {-2, 215}, {-707 - 256, 215}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.status, exitStatusOfResult(c.code));
    int back = 12345;
    EXPECT_FALSE(resultOfExitStatus(c.status, back));
    EXPECT_EQ(12345, back);
  }
  int back = 0;
  EXPECT_FALSE(resultOfExitStatus(143, back)) << "a signal's status is no engine code";
}

}  // namespace
}  // namespace platform
