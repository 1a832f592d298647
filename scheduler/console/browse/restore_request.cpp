// restore_files_folders: one restore through the engine, waited for. The
// request becomes the engine's argument vector (scheduler/remote); the
// console adds the check of the destination first.
#include "scheduler/console/browse/restore_request.h"

#include "engine/foundation/config/paths.h"
#include "platform/files.h"
#include "scheduler/console/browse/browse_internal.h"
#include "scheduler/console/browse/browse_rows.h"
#include "scheduler/remote/restore_start.h"
#include "scheduler/service/service_log.h"

namespace vorn::console::browse {

namespace {

// The longest part of the path that exists.
std::string existingPart(std::string path) {
  while (path.size() > 1 && !platform::pathExists(path)) path = platform::parentOf(path);
  return path;
}

}  // namespace

bool isRestoreDestination(const Settings& s, const std::string& destination) {
  const std::string folder = folderNormalForm(destination);
  if (!isPlainAbsolutePath(folder)) return false;
  // Compared in canonical form: "/.", "//" or a link to "/" is "/" as well.
  const std::string target = canonicalPath(folder);
  if (target.empty() || target == "/") return false;
  if (!platform::statFollowingLinks(existingPart(folder)).isDir) return false;
  if (s.vault.empty()) return true;
  const std::string vault = canonicalPath(s.vault);
  return !folderHolds(vault, target) && !folderHolds(target, vault);
}

bool restoreFilesFolders(ConsoleCall& call) {
  const Json body = parseBody(call.body);
  if (!isRestoreDestination(call.snapshot, textMember(body.get(), "destination"))) {
    service::printServiceLog(service::kSvcWarning, "Restore not started: the destination folder is refused\n");
    return true;
  }
  std::string output;
  remote::restore_files_folder(call.service, std::string(call.body), output, call.snapshot, false);
  return true;
}

}  // namespace vorn::console::browse
