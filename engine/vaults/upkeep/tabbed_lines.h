// The housekeeping files of three tab-separated fields a line that the
// program folder keeps (<base>.archived, <base>.writers, <base>.rolledup,
// <base>.checked, <base>.figures).
#pragma once
#include <array>
#include <string>
#include <vector>

namespace vorn {

// The lines of a housekeeping file of three tab-separated fields (the last
// one may hold tabs); other lines, and an unreadable file, give nothing.
std::vector<std::array<std::string, 3>> readTabbedLines(const std::string& path);

}  // namespace vorn
