// INI files that arrive from a vault (a take-over of a computer's history, a
// vault's upgrade folder): read into a record of their own before anything
// takes them, and never allowed to bring before or after commands into
// force. Those commands run as root at the next backup, so they are taken
// out of the file and kept beside the INI file for the user to look at; the
// user sets them again with "-settings".
#pragma once
#include <string>

#include "engine/foundation/config/settings.h"

namespace vorn {

// The file beside the INI file that keeps the before and after commands of
// a retrieved INI file.
std::string setAsideCommandsPath(const Settings& settings, const std::string& programFolder);

// Reads incoming into scratch, a record of this installation (program
// folder and base name of settings) holding only the record's own defaults
// and the defaults of a run. namesOrganization: the file sets a non-empty
// organization (else scratch keeps the default one). The result of parseINI.
[[nodiscard]] int parseRetrievedINI(const Settings& settings, const std::string& programFolder,
                                    const std::string& incoming, Settings& scratch, bool& namesOrganization);

// Rewrites incoming without its before and after commands, which go to
// setAsideCommandsPath, with a Warning and a line on the console. 0 (also
// when it names none), or the failure to write either file.
[[nodiscard]] int setCommandsAside(const Settings& settings, const std::string& programFolder,
                                   const std::string& incoming);

// Rewrites incoming with this installation's cache and logs folders (those
// of settings): the folders another computer named are its own paths, and
// here they may be anyone's folder, which the cache cleaning would empty.
// 0 (also when they already match), or the failure to read or write.
[[nodiscard]] int keepLocalFolders(const Settings& settings, const std::string& programFolder,
                                   const std::string& incoming);

}  // namespace vorn
