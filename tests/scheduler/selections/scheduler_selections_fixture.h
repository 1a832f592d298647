// The service's selections in a temporary folder: the engine's selection
// fixture (private registry store, a Wednesday clock) with two local disks,
// / and /srv, and the selections file <tmp>/vorn.sel.
#pragma once
#include <string>
#include <vector>

#include "engine/selection/model/selection_list.h"
#include "engine/selection/selection_fixture.h"

namespace vorn::test {

class ServiceSelectionsTest : public SelectionTest {
 protected:
  void SetUp() override {
    SelectionTest::SetUp();
    writeFile(tmp.file("mounts"), "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /srv ext4 rw 0 0\nproc /proc proc rw 0 0\n");
    platform::setMountsFile(tmp.file("mounts"));
    selFile = tmp.file("vorn.sel");
  }

  // Every entry of every day list: "day|type|path|recursive|origin".
  std::vector<std::string> allRecords() {
    std::vector<std::string> out;
    for (int day = 0; day < kSelectionDays; ++day)
      for (const auto& r : records(day)) out.push_back(std::to_string(day) + "|" + r);
    return out;
  }

  // Only the entries read from the file.
  std::vector<std::string> fileRecords(int day) {
    std::vector<std::string> out;
    for (const auto& s : settings->config.selections[static_cast<size_t>(day)])
      if (s.origin == "/vorn.sel")
        out.push_back(std::to_string(s.type) + "|" + s.path + "|" + std::to_string(s.recursive));
    return out;
  }

  std::string selFile;
};

}  // namespace vorn::test
