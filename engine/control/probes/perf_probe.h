// "-perf": how fast the auxiliary folder and the local vault folder write
// and read a 1 MiB file, 100 times each. The test files are removed after
// each pass; nothing is recorded.
#pragma once
#include <string>
#include <vector>

#include "engine/foundation/config/settings.h"

namespace vorn {

void perf_report(const SettingsConfig& config);

// One write-and-read pass of "<using>testperf<pass>.dat"; a rate stays 0
// when its half failed.
void perf_test_file(int pass, const std::string& folder, double& writeRate, double& readRate, std::string& usingText);

[[nodiscard]] int option_perf(Settings& s, const std::vector<std::string>& args);

}  // namespace vorn
