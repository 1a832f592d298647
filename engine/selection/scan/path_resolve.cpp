/*
 * Turns the text of a selection into a path to walk, a '$' token, the imaging target or a failure
 * code. resolveSelectionPath drives it: it has the %HOMEUSERS% value worked out first, tests the
 * raw text for the imaging form, and expands variables only when that test fails. Expansion reads
 * the process environment, except for HOMEUSERS, whose value is kept in the run state under its
 * own lock.
 */
#include "engine/selection/scan/path_resolve.h"

#include <cstdlib>
#include <mutex>

#include "engine/foundation/config/settings.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/text/text.h"
#include "engine/selection/model/selection_convert_internal.h"
#include "engine/selection/model/selection_text.h"
#include "platform/errors.h"
#include "platform/fs/files.h"
#include "platform/standins/registry.h"

namespace vorn {

namespace {

constexpr const char* kHomeUsers = "HOMEUSERS";
constexpr const char* kProfileListKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr uint32_t kErrorEnvVarNotFound = 203;  // ERROR_ENVVAR_NOT_FOUND

std::string environmentValue(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? value : "";
}

// False means the variable is unset, and the caller then leaves its %NAME% as written. A variable
// set to an empty text gives true, so its %NAME% vanishes from the path.
bool lookUpVariable(RunState& run, const std::string& name, std::string& value) {
  if (iequalsAscii(name, kHomeUsers)) {
    value = homeUsersFolder(run);
    return true;
  }
  const char* v = std::getenv(name.c_str());
  if (!v) return false;
  value = v;
  return true;
}

// Stops at one character, so the root survives: "/data//" becomes "/data" and "///" becomes "/".
std::string stripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Called with the run's home users lock held.
std::string computeHomeUsers(RunState& run) {
  logMessage(nullptr, kLogDebug, "%%HOMEUSERS%% is undefined");
  platform::RegValue profiles;
  // A failed read, another value type or an empty text falls through to HOME. The text is returned
  // unexpanded; variables in it are left to the later rounds of expandedSelectionPath.
  if (platform::regGetValue(kProfileListKey, "ProfilesDirectory", profiles) == 0 &&
      profiles.type == platform::RegType::Sz && !profiles.text.empty())
    return profiles.text;
  std::string home = stripTrailingSlashes(environmentValue("HOME"));
  if (home.empty()) {
    if (!run.selection.homeUsers.failureReported) {
      run.selection.homeUsers.failureReported = true;
      selectionError(run,
                     "Unable to get/set %%HOMEUSERS%% because could not query %%HOMEPATH%% (which can you occur when "
                     "you run as Local SYSTEM?), Microsoft Windows Error code %ld encountered, see the system error "
                     "codes of the platform for its meaning",
                     static_cast<long>(kErrorEnvVarNotFound));
    }
    // The name stays in the path in its percent form, so a selection that begins with it does not
    // become an absolute path.
    return "%HOMEUSERS%";
  }
  std::string parent = platform::parentOf(home);
  return parent.empty() || parent == "/" ? "/home" : parent;
}

std::string imagingTarget(SettingsConfig& config) {
  std::string target = imagingFolder(config) + "/";
  const char* form = config.doWDI == 1   ? "$WDI target selection will be %s"
                     : config.doWDI == 2 ? "$WDI(no allCritical) target selection will be %s"
                                    : "$WSSB target selection will be %s";
  logMessage(nullptr, kLogInfo, form, target.c_str());
  return target;
}

}  // namespace

bool isImagingSelection(const SettingsConfig& config, std::string_view selectionPath) {
  return !config.WDIdest.empty() && config.doWDI != 0 && selectionPath.size() > 3 &&
         startsWithNoCase(selectionPath, "$WDI");
}

std::string expandedSelectionPath(RunState& run, std::string_view selectionPath) {
  std::string resolved = expandEnvironmentStrings(run, selectionPath);
  // With A=%B% and B=/x, "%A%/y" becomes "%B%/y" above and "/x/y" in the first pass here. The
  // bound also ends a variable that names itself, whose '%' would never go away.
  for (int round = 0; round < 2 && resolved.find('%') != std::string::npos; ++round)
    resolved = expandEnvironmentStrings(run, resolved);
  if (!resolved.empty() && resolved[0] == '$') {
    while (resolved.size() > 1 && resolved.back() == '\\') resolved.pop_back();
    return resolved;
  }
  return stripTrailingSlashes(resolved);
}

std::string imagingFolder(const SettingsConfig& config) {
  std::string folder = config.WDIdest;
  // "/mnt/img" and "/mnt/img/" give the same folder. An empty WDIdest would give a folder directly
  // under the root, which is why isImagingSelection requires it to be set.
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder + "WindowsImageBackup/" + config.computer;
}

std::string homeUsersFolder(RunState& run) {
  auto& users = run.selection.homeUsers;
  // Held during the computation too, so a second thread waits and gets the same value. The mutex
  // is not recursive: nothing called from here may expand %HOMEUSERS% again.
  std::lock_guard<std::mutex> g(users.lock);
  if (!users.known) {
    std::string fromEnvironment = environmentValue(kHomeUsers);
    // A non-empty HOMEUSERS in the environment wins over the registry value and HOME.
    users.value = !fromEnvironment.empty() ? fromEnvironment : computeHomeUsers(run);
    users.known = true;
    if (fromEnvironment.empty() && users.value != "%HOMEUSERS%")
      logMessage(nullptr, kLogDebug, "Set %%HOMEUSERS%% = [%s]", users.value.c_str());
  }
  return users.value;
}

std::string expandEnvironmentStrings(RunState& run, std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('%', i);
    size_t close = open == std::string_view::npos ? open : text.find('%', open + 1);
    // Reached with no '%' left and also with a single unpaired one: the rest is copied as it is.
    if (close == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    std::string name(text.substr(open + 1, close - open - 1));
    std::string value;
    if (!name.empty() && lookUpVariable(run, name, value))
      out += value;
    else
      out.append(text.substr(open, close - open + 1));
    // Continues after the closing '%', which therefore cannot open another name: with NOPE unset,
    // "%NOPE%HOME%" comes out unchanged.
    i = close + 1;
  }
  return out;
}

int resolveSelectionPath(SettingsConfig& config, RunState& run, std::string& resolved, std::string_view selectionPath,
                         bool check, bool& imaging) {
  imaging = false;
  homeUsersFolder(run);  // computed at the first resolution, on the calling thread
  // Tested before expansion, so a variable whose value is "$WDI" ends as an ordinary '$' token
  // with kResolveOk.
  if (isImagingSelection(config, selectionPath)) {
    imaging = true;
    resolved = imagingTarget(config);
    return kResolveImaging;
  }
  resolved = expandedSelectionPath(run, selectionPath);
  if (!resolved.empty() && resolved[0] == '$') return kResolveOk;
  // Absolute paths are left to the walk, which reports a missing one. A path
  // that is not absolute cannot name anything: it would depend on the folder
  // the engine happened to start in.
  (void)check;
  if (!platform::isAbsolute(resolved)) {
    selectionError(run,
                   "no matching folder/file/share for selection %s exists on this system. Microsoft Windows System "
                   "Error code %d",
                   resolved.c_str(), static_cast<int>(platform::kErrorPathNotFound));
    // Set after the report, so that the caller finds this code whatever the reporting did to the
    // last error.
    platform::setLastError(platform::kErrorPathNotFound);
    return kResolveMissing;
  }
  return kResolveOk;
}

}  // namespace vorn
