// The start of a restore from a request text: which catalogue entries of
// which computer, which versions, where to, whether to overwrite. The
// console's restore page and the management portal's RSTRDATA send the same
// JSON object; it becomes one engine run with "-rall", "-rold" or "-rnew",
// its arguments an argument vector.
#pragma once
#include <string>
#include <vector>

#include "engine/foundation/config/settings.h"
#include "scheduler/service/service_state.h"

namespace vorn::remote {

// What a request asks the engine to do: its arguments and, for two or more
// selections, the text of the selection list file they name.
struct RestoreCall {
  std::vector<std::string> args;
  std::string listText;  // empty: one selection, named in args
};

// Builds the call from the request; listFile is the list file's path, used
// only when the request has two or more selections. False (nothing to run)
// for a request that is not a JSON object with every member read, a
// destination or selection path that is not absolute, climbs with ".." or
// holds a control character, a destination that restoreDestinationRefusal
// refuses (restore_destinations.h), no selection, or a computer label
// whose names are not plain names.
[[nodiscard]] bool buildRestoreCall(const std::string& request, const SettingsConfig& config,
                                    const std::string& listFile, RestoreCall& call);

// May the management portal run this request (RSTRDATA)? It is held to the
// rules of the portal's engine command lines (rmgr_cmdline.h), so that a
// restore that overwrites files needs its INI rmgrallow bit either way; why
// says what refused it.
[[nodiscard]] bool portalRestoreAllowed(const std::string& request, const SettingsConfig& config, std::string& why);

// Runs the restore unless the engine runs: detached, the engine is started
// and left to run; otherwise its output, trimmed of trailing line ends and
// tabs, is the result. 0 when the engine was started, -1 when nothing ran.
[[nodiscard]] int restore_files_folder(service::ServiceState& state, const std::string& request, std::string& result,
                                       const SettingsConfig& config, bool detached);

}  // namespace vorn::remote
