/*
 * Loads a whole file and cuts each line at its first two tabs into three fields.
 */
#include "engine/vaults/upkeep/tabbed_lines.h"

#include "platform/fs/files.h"

namespace vorn {

std::vector<std::array<std::string, 3>> readTabbedLines(const std::string& path) {
  std::vector<std::array<std::string, 3>> lines;
  std::string text;
  if (!platform::readWholeFile(path, text).ok()) return lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // With fewer than two tabs b is npos and the line is dropped; two adjacent tabs give an empty
    // middle field.
    const size_t a = line.find('\t'), b = a == std::string::npos ? a : line.find('\t', a + 1);
    if (b != std::string::npos) lines.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return lines;
}

}  // namespace vorn
