// Selection codes: how the selections of one day concern one path, as the
// console's trees mark their nodes. The first character is what a tree
// shows:
//   ""   no selection of the day concerns the path
//   '+'  an include names the path, or a parent (a recursive include, or
//        any include of the direct parent); one '+' per include
//   's'  the disk-image include ($WDI) names the path (its image folder)
//   '!'  a legacy include names the path or a parent
//   '-'  a user exclusion names the path
//   'X'  an automatic exclusion names the path or a parent
//   'x'  a user exclusion names a parent, or a pattern exclusion of the day
//        finds a match in the path
//   '>'  nothing names the path, but an include or pattern lies inside it
// Includes add one character each (at most 63); an exclusion replaces the
// whole code and ends the computation.
//
// Computing a code never changes the day lists: what a tree shows is never
// saved by the next write of the file.
#pragma once
#include <string>
#include <string_view>

#include "engine/foundation/config/settings.h"

namespace vorn::scheduler {

// The code of a path (a native path, or a token such as "$VSS:\System
// Writer") for the entries of day slot day in config's lists. The run's stop
// flags end the computation early with the code built so far.
std::string getSelectionCode(SettingsConfig& config, RunState& run, const std::string& path, int day);

// The path a selection text names, as codes compare it: the imaging folder
// <WDIdest>/WindowsImageBackup/<computer> for a disk-image selection (result
// 1), else the text with its variables expanded and the separators at its
// end removed (result 0). Nothing is checked, reported or set in the
// process's environment.
int resolveSelectionPath(SettingsConfig& config, RunState& run, std::string_view text, std::string& dst);

// Is path below folder: longer, beginning with it (case and all), and
// going on with a separator?
bool isInsideFolder(std::string_view folder, std::string_view path);

// Does a pattern exclusion of the lists that apply today find a match
// somewhere in the path? A pattern that does not compile matches nothing.
bool isRegexExcludedToday(SettingsConfig& config, RunState& run, std::string_view path);

}  // namespace vorn::scheduler
