// A settings record and surroundings for the selection tests: a private
// registry store and mount table, a fixed clock (a Wednesday), fixed folders.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/config/settings.h"
#include "engine/foundation/time/clock.h"
#include "engine/foundation/time/file_time.h"
#include "engine/selection/model/selection_list.h"
#include "platform/fs/mounts.h"
#include "platform/standins/registry.h"
#include "support/test_support.h"

namespace vorn::test {

// 2024-01-03 12:00 UTC, a Wednesday.
constexpr std::time_t kWednesdayNoon = 1704283200;

class SelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
    platform::setRegistryFile(tmp.file("vorn.reg"));
    writeFile(tmp.file("mounts"), "/dev/sda1 / ext4 rw 0 0\nproc /proc proc rw 0 0\n");
    platform::setMountsFile(tmp.file("mounts"));
    settings = std::make_unique<Settings>();
    settings->config.baseName = "vorn";
    settings->config.path = "/opt/vorn";
    settings->config.cache = "/opt/vorn/cache";
    settings->config.computer = "host1";
    setClock(kWednesdayNoon);
  }
  void TearDown() override {
    platform::setRegistryFile("");
    platform::setMountsFile("/proc/self/mounts");
  }

  void setClock(std::time_t t) {
    settings->run.clock = fixedClock(fileTimeFromPosix(t));
  }

  // One line per record of a day list: "type|path|recursive|origin".
  std::vector<std::string> records(int day) {
    std::vector<std::string> out;
    for (const auto& s : settings->config.selections[static_cast<size_t>(day)])
      out.push_back(std::to_string(s.type) + "|" + s.path + "|" + std::to_string(s.recursive) + "|" + s.origin);
    return out;
  }

  TempDir tmp;
  std::unique_ptr<Settings> settings;
};

}  // namespace vorn::test
