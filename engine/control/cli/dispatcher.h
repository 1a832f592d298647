// The command line: one operation per run, chosen by the first argument
// (compared case-insensitively over its whole length) and the argument count
// (the program included). Each operation is one row of the operation table:
// its counts, its start-up groups, the session the start-up opens for it and
// its handler. A row without a handler is an operation that this build does
// not have yet: it is refused before anything is touched.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/control/args/arguments.h"
#include "engine/control/run/engine_run.h"
#include "platform/result_codes.h"

namespace vorn {

// The session the start-up opens for an operation.
struct StartSession {
  const char* label;      // jobLabel
  const char* operation;  // Session.operation
  const char* stage;      // the first stage
  uint16_t jobCategory;   // jobEventCategory: 5 backup, 6 restore, 0 other
  const char* startEvent; // event-log text at level 4, or null
  uint16_t eventCategory; // the start event's category
  bool remoteCheck;       // honour INI doremote 0 (no remote vault this run)
};

// Runs the operation; returns the run's result (the exit code).
using OperationHandler = int (*)(EngineRun& run);

struct OperationRow {
  const char* option;
  uint32_t counts;  // bit n set: n arguments (the program included) accepted
  bool quiet;
  bool vaults;        // needsVaults
  uint8_t testMiB;    // throughput_test_mib
  const StartSession* session;  // null: the start-up opens none
  OperationHandler handler;     // null: not available in this build
  // The run records a session in status.db and cannot go on without it.
  bool statusDB = true;
};

constexpr uint32_t argumentCounts(std::initializer_list<int> counts) {
  uint32_t mask = 0;
  for (int c : counts) mask |= 1u << c;
  return mask;
}

// The row of the first argument and the count; null when none matches.
const OperationRow* findOperation(std::string_view option, int count);
// Does any row have this option (whatever the count)?
bool knownOption(std::string_view option);

// The refusal of an operation this build does not have. Prints "<code> Operation <option> is not available in this
// build; nothing was done." and returns platform::Result::NotBuilt.
[[nodiscard]] int refuseUnbuiltOperation(std::string_view option);

// Is the argument at this position of the command line (the program is 0) a
// key or password of the option? Such an argument is never written to a log.
bool isSecretArgument(std::string_view option, size_t index);

// Takes a restore's three trailing arguments (domain, computer, catalogue
// folder) off: "-r" with 10 arguments, "-rall" 9, "-rold"/"-rnew" 11, "-rbet"
// 12. Each loses one leading quote and every trailing quote. True when taken.
[[nodiscard]] bool takeRestoreSource(std::vector<std::string>& args, std::string& domain, std::string& computer,
                                     std::string& catalogueFolder);

// The usage text on standard output.
void printUsage();

// Runs the run's operation (its row's handler) and returns its result.
[[nodiscard]] int dispatchOperation(EngineRun& run);

}  // namespace vorn
