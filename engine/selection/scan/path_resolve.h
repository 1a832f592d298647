// Turning a stored selection path into the native path that the scan walks.
//
// What the Windows forms mean here:
//   - %NAME% is replaced by the environment variable NAME (a variable that is
//     not set stays as written); up to three rounds, so that a value may
//     itself hold variables.
//   - %HOMEUSERS%, the folder that holds the users' home folders: the value
//     ProfilesDirectory of the registry store's key
//     SOFTWARE\Microsoft\Windows NT\CurrentVersion\ProfileList when set (it
//     may hold variables), else the folder above $HOME, else /home when $HOME
//     lies directly under the root (root's /root). The process's own
//     environment is not changed: the value is kept in a process-wide copy,
//     since setting variables while other threads read them is not safe.
//   - The long-path and UNC prefixes do not exist: native paths stay as they
//     are; mapped network drives do not exist either (network shares are
//     mount points inside the tree).
//   - A relative path names nothing: it is reported like a missing path.
//   - $WDI with INI WDIdest set and doWDI on is the folder the imaging tool
//     writes to: <WDIdest>/WindowsImageBackup/<computer>/.
#pragma once
#include <string>
#include <string_view>

#include "platform/result_codes.h"

namespace vorn {

struct SettingsConfig;
struct RunState;

constexpr int kResolveOk = 0;
constexpr int kResolveImaging = 1;       // the path is the imaging target
constexpr int kResolveUnreachable = platform::code(platform::Result::Failed);  // a network location cannot be reached
constexpr int kResolveMissing = -2;      // the path names nothing

// Resolves a selection path. check asks for the existence checks (the scan
// sets it for includes); here every absolute path is left to the walk, which
// reports a missing one (as on Windows for local drive paths), and no
// path needs a network check, so check changes nothing. A path that is not
// absolute after expansion gives kResolveMissing with its error in either
// case. Tokens beginning '$' are expanded but not checked.
[[nodiscard]] int resolveSelectionPath(SettingsConfig& config, RunState& run, std::string& resolved,
                                       std::string_view selectionPath, bool check, bool& imaging);

// Is the text a disk-image selection that names the imaging folder (INI
// WDIdest set, doWDI on, the text "$WDI..." longer than 3 characters)?
bool isImagingSelection(const SettingsConfig& config, std::string_view selectionPath);

// The text with its variables expanded (up to three rounds) and the
// separators at its end removed (a token's backslashes, a path's slashes
// but the root's): the form that resolution checks, without checks or
// reports (but the once-reported failure of %HOMEUSERS%, counted in run).
std::string expandedSelectionPath(RunState& run, std::string_view selectionPath);

// The folder the imaging tool writes this computer's images to, without a
// separator at the end: <WDIdest>/WindowsImageBackup/<computer>. Only
// meaningful while WDIdest is set.
std::string imagingFolder(const SettingsConfig& config);

// Replaces %NAME% forms by their values (one round).
std::string expandEnvironmentStrings(RunState& run, std::string_view text);

// The value of %HOMEUSERS% for the run, computed at its first use and kept
// in the run state; "%HOMEUSERS%" itself when it cannot be computed
// (reported once per run, counted in its selection errors).
std::string homeUsersFolder(RunState& run);

}  // namespace vorn
