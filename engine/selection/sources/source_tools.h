// How the special sources run their tools (the imaging tool, the database
// check tool, sqlcmd): by an argument vector through the child-process
// facility, never through a shell, so no text from the INI, a selection or
// a tool's answer can be split or interpreted on its way. The tools start
// in the user's home folder and stop when the run is asked to stop.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/config/settings.h"

namespace vorn {

struct SourceToolRun {
  size_t outputLimit = 32767;
  // Follow the imaging tool's "(45%)." progress (child_process.h).
  bool progress = false;
  // "NAME=value" entries for the tool's environment; wiped after the start.
  std::vector<std::string> environment;
};

// Runs the tool; its exit code, or a kChild* result of child_process.h.
[[nodiscard]] int runSourceTool(Settings& settings, const std::vector<std::string>& argv, std::string& output,
                  SourceToolRun options = {});

// The argument vector as one line for the log: elements separated by blanks,
// an element holding a blank or a quote shown between quotes.
std::string commandText(const std::vector<std::string>& argv);

// The INI-named tool, or the tool's usual name looked up on PATH when unset.
std::string toolOrDefault(const std::string& configured, const char* name);

// Drops the last character (the tool's closing line end) as the error lines
// show the output.
std::string outputForLog(std::string output);

}  // namespace vorn
