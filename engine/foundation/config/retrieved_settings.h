// INI files that arrive from a vault (a take-over of a computer's history, a
// vault's upgrade folder): read into a record of their own before anything
// takes them, and never allowed to bring before or after commands into
// force (nor, unsigned, any other key that only this installation sets). Those commands run as root at the next backup, so they are taken
// out of the file and kept beside the INI file for the user to look at; the
// user sets them again with "-settings".
#pragma once
#include <string>

#include "engine/foundation/config/settings.h"

namespace vorn {

// The file beside the INI file that keeps the before and after commands of
// a retrieved INI file.
std::string setAsideCommandsPath(const SettingsConfig& config, const std::string& programFolder);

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

// Rewrites incoming with this installation's values of every key that only
// this installation sets (the key table marks them: the commands, the
// imaging and database tools and the imaging switch, the folders the engine
// writes into, the upgrade and management peers and keys). A file taken
// from a vault unsigned (a take-over) would otherwise run another
// computer's, or a vault writer's, programs here as root, or write where it
// names (the cache cleaning empties the cache folder). The retrieved values
// that differ are kept in setAsideCommandsPath for the user to look at,
// with a Warning and a line on the console. 0 (also when every such value
// already matches), or the failure to read or write.
[[nodiscard]] int keepOwnSettings(const Settings& settings, const std::string& programFolder,
                                  const std::string& incoming);

}  // namespace vorn
