// A program folder of its own for option handlers called directly: the
// settings record points at it, standard output is captured, and standard
// input can be fed like a pipe.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/control/cli/options_quiet.h"
#include "engine/foundation/config/settings.h"
#include "support/stdin_feed.h"
#include "support/test_support.h"

namespace vorn::test {

struct OptionRun {
  int rc = 0;
  std::string out;
};

class OptionFixture : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<Settings> s = freshRecord();

  std::unique_ptr<Settings> freshRecord() {
    auto r = std::make_unique<Settings>();
    r->config.baseName = "vorn";
    r->config.path = dir.path();
    r->config.account = "alice";
    r->config.keepfreemb = 0;
    return r;
  }

  OptionRun run(OptionHandler handler, std::vector<std::string> args) {
    ::testing::internal::CaptureStdout();
    OptionRun r;
    r.rc = handler(*s, args);
    r.out = ::testing::internal::GetCapturedStdout();
    return r;
  }
  std::string keyFile() const { return dir.file("vorn.key"); }
};

}  // namespace vorn::test
