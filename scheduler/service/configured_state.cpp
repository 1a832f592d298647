/*
 * Answers from the file system at each call and remembers nothing, so the result can change
 * between calls as the wizard starts or ends.
 */
#include "scheduler/service/configured_state.h"

#include "platform/fs/files.h"
#include "platform/process/program.h"

namespace vorn::service {

bool isConfiguredIn(const std::string& folder, const std::string& baseName) {
  return platform::pathExists(platform::joinPath(folder, baseName + ".ini")) &&
         !platform::pathExists(platform::joinPath(folder, kWizardMarkerFile));
}

bool isConfigured() { return isConfiguredIn(platform::programFolder(), platform::programBaseName()); }

}  // namespace vorn::service
