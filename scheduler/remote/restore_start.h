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

// What came of a restore's start: kOk, or which failure kept the engine
// from running it.
enum class RestoreStart {
  kOk,                  // the call is built; the engine was started (detached), or ran and its output was read
  kBadRequest,          // not a JSON object with every member read, a path not plain, or no selection
  kRefusedDestination,  // restoreDestinationRefusal refused the destination
  kBadComputer,         // the computer label's names are not plain names
  kEngineRunning,       // an engine runs from the program folder: nothing was started
  kListNotWritten,      // the selection list file could not be written
  kEngineNotStarted,    // the engine could not be started, or its output not read
};

// The failure in words, for log lines ("started" for kOk).
[[nodiscard]] const char* restoreStartText(RestoreStart start);

// Builds the call from the request; listFile is the list file's path, used
// only when the request has two or more selections. kOk when there is
// something to run, else why not: kBadRequest for a request that is not a
// JSON object with every member read, a selection path that is not
// absolute, climbs with ".." or holds a control character, or no
// selection; kRefusedDestination for a destination that
// restoreDestinationRefusal refuses (restore_destinations.h); kBadComputer
// for a computer label whose names are not plain names.
[[nodiscard]] RestoreStart buildRestoreCall(const std::string& request, const SettingsConfig& config,
                                            const std::string& listFile, RestoreCall& call);

// May the management portal run this request (RSTRDATA)? It is held to the
// rules of the portal's engine command lines (rmgr_cmdline.h), so that a
// restore that overwrites files needs its INI rmgrallow bit either way; why
// says what refused it.
[[nodiscard]] bool portalRestoreAllowed(const std::string& request, const SettingsConfig& config, std::string& why);

// Runs the restore unless the engine runs: detached, the engine is started
// and left to run; otherwise its output, trimmed of trailing line ends and
// tabs, is the result. kOk when the engine was started, else the
// failure that kept it from running (nothing ran).
[[nodiscard]] RestoreStart restore_files_folder(service::ServiceState& state, const std::string& request,
                                                std::string& result, const SettingsConfig& config, bool detached);

}  // namespace vorn::remote
