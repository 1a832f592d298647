// The quiet operations of the command line: settings and INI keys, the key
// chain, the diagnostic dumps and key checks, and the file tools. None of
// them prints a header, opens a session or tests a vault; each runs after the
// start-up has read the settings and returns the run's result.
//
// Every handler takes the settings record and the arguments with args[0]
// the option itself (so args.size() is the argument count without the
// program); the dispatcher has checked the count. A handler whose operation
// leaves the run's result as the start-up found it returns kResultUnchanged.
//
// Every option that takes a password or key accepts "-" in its place and then
// reads the secret from standard input (option_args.h).
#pragma once
#include <climits>
#include <string>
#include <vector>

#include "engine/control/args/arguments.h"
#include "engine/control/run/engine_run.h"
#include "engine/foundation/config/settings.h"

namespace vorn {

// The result of a wrong master password.
constexpr int kResultWrongMasterKey = 2202;

using OptionHandler = int (*)(Settings&, const std::vector<std::string>&);

// An option handler as an operation of the dispatcher's table: it gets the
// arguments from the option on, and where it sets no result the run keeps
// the one the start-up left.
template <OptionHandler Handler>
[[nodiscard]] int optionOperation(EngineRun& run) {
  const std::vector<std::string> args(run.args.begin() + 1, run.args.end());
  const int rc = Handler(run.settings, args);
  return rc == kResultUnchanged ? run.result : rc;
}

// options_settings.cpp
[[nodiscard]] int option_ini(Settings& s, const std::vector<std::string>& args);
[[nodiscard]] int option_settings(Settings& s, const std::vector<std::string>& args);

// options_keys.cpp
[[nodiscard]] int option_pwe(Settings& s, const std::vector<std::string>& args);
[[nodiscard]] int option_pws(Settings& s, const std::vector<std::string>& args);
[[nodiscard]] int option_pwz(Settings& s, const std::vector<std::string>& args);
[[nodiscard]] int option_pwk(Settings& s, const std::vector<std::string>& args);
[[nodiscard]] int option_pwq(Settings& s, const std::vector<std::string>& args);
[[nodiscard]] int option_ident(Settings& s, const std::vector<std::string>& args);
[[nodiscard]] int option_pwr(Settings& s, const std::vector<std::string>& args);
[[nodiscard]] int option_pwp(Settings& s, const std::vector<std::string>& args);

// options_key_checks.cpp
[[nodiscard]] int option_dump(Settings& s, const std::vector<std::string>& args);
[[nodiscard]] int option_keys(Settings& s, const std::vector<std::string>& args);
[[nodiscard]] int option_dkey(Settings& s, const std::vector<std::string>& args);
[[nodiscard]] int option_drdb(Settings& s, const std::vector<std::string>& args);
[[nodiscard]] int option_comparekey(Settings& s, const std::vector<std::string>& args);

// options_tools.cpp
[[nodiscard]] int option_enc(Settings& s, const std::vector<std::string>& args);
[[nodiscard]] int option_dec(Settings& s, const std::vector<std::string>& args);
[[nodiscard]] int option_sha(Settings& s, const std::vector<std::string>& args);
[[nodiscard]] int option_date(Settings& s, const std::vector<std::string>& args);
[[nodiscard]] int option_genmb(Settings& s, const std::vector<std::string>& args);
[[nodiscard]] int option_legal(Settings& s, const std::vector<std::string>& args);
[[nodiscard]] int option_querynet(Settings& s, const std::vector<std::string>& args);

// options_databases.cpp
[[nodiscard]] int option_db(Settings& s, const std::vector<std::string>& args);
[[nodiscard]] int option_reform(Settings& s, const std::vector<std::string>& args);

// web_console_launch.cpp
[[nodiscard]] int option_gui(Settings& s, const std::vector<std::string>& args);

}  // namespace vorn
