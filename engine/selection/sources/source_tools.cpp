/*
 * Starts the external tools of the special sources and formats text about them for the log.
 * runSourceTool turns a SourceToolRun into the options of runCommandCaptured, adding the start
 * folder and the run's cancel flag.
 */
#include "engine/selection/sources/source_tools.h"

#include <cstdlib>

#include "engine/foundation/config/secure_wipe.h"
#include "engine/foundation/system/child_process.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

// The folder the tools start in: the user's home folder when it is one.
std::string toolFolder() {
  // HOME counts only when it is an absolute path to an existing folder; otherwise the tool starts
  // in "/".
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home == '/' && platform::statFollowingLinks(home).isDir) return home;
  return "/";
}

}  // namespace

int runSourceTool(Settings& settings, const std::vector<std::string>& argv, std::string& output,
                  SourceToolRun options) {
  ChildOptions child;
  child.workingFolder = toolFolder();
  child.outputLimit = options.outputLimit;
  child.progress = options.progress;
  child.stopFlag = &settings.run.cancelFlag;
  child.environment = std::move(options.environment);
  const int rc = runCommandCaptured(settings, argv, output, child);
  // The entries can carry a password, so they are wiped once the run returns.
  for (std::string& entry : child.environment) secureWipe(entry);
  return rc;
}

// For display only: quotes inside an element are not escaped, so the line cannot be split back
// reliably.
std::string commandText(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& a : argv) {
    if (!line.empty()) line += ' ';
    if (a.find_first_of(" \t\"") != std::string::npos)
      line += '"' + a + '"';
    else
      line += a;
  }
  return line;
}

std::string toolOrDefault(const std::string& configured, const char* name) {
  return configured.empty() ? std::string(name) : configured;
}

std::string outputForLog(std::string output) {
  if (!output.empty()) output.pop_back();
  return output;
}

}  // namespace vorn
