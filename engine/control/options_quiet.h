// The quiet operations of the command line: settings and INI keys, the key
// chain, the diagnostic dumps and key checks, and the file tools. None of
// them prints a header, opens a session or tests a vault; each runs after the
// start-up has read the settings and returns the run's result.
//
// Every handler takes the settings record and the arguments with args[0]
// the option itself (so args.size() is the argument count without the
// program). A handler whose operation leaves the run's result as the start-up
// found it returns kResultUnchanged.
//
// Every option that takes a password or key accepts "-" in its place and then
// reads the secret from standard input (option_args.h).
#pragma once
#include <climits>
#include <span>
#include <string>
#include <vector>

#include "engine/foundation/settings.h"

namespace vorn {

// "Keep the run's result": the operation sets none.
constexpr int kResultUnchanged = INT_MIN;

// The result of a wrong master password.
constexpr int kResultWrongMasterKey = 2202;

// The result of an option whose operation this build does not provide yet.
constexpr int kResultNotAvailable = 50;  // ERROR_NOT_SUPPORTED

using OptionHandler = int (*)(Settings&, const std::vector<std::string>&);

// One row of the operation table: the option (compared without regard to
// ASCII case over its whole length) and the argument counts, which include
// the program as the engine's conventions have always counted them.
struct QuietOption {
  const char* name;
  int minCount, maxCount;
  OptionHandler handler;
};

// The rows of the settings, key chain and tool operations.
std::span<const QuietOption> quietOptions();

// The row for this option and argument count (program included), or null.
const QuietOption* findQuietOption(std::string_view option, int argc);

// options_settings.cpp
int option_ini(Settings& s, const std::vector<std::string>& args);
int option_settings(Settings& s, const std::vector<std::string>& args);

// options_keys.cpp
int option_pwe(Settings& s, const std::vector<std::string>& args);
int option_pws(Settings& s, const std::vector<std::string>& args);
int option_pwz(Settings& s, const std::vector<std::string>& args);
int option_pwk(Settings& s, const std::vector<std::string>& args);
int option_pwq(Settings& s, const std::vector<std::string>& args);
int option_ident(Settings& s, const std::vector<std::string>& args);
int option_pwr(Settings& s, const std::vector<std::string>& args);
int option_pwp(Settings& s, const std::vector<std::string>& args);

// options_key_checks.cpp
int option_dump(Settings& s, const std::vector<std::string>& args);
int option_keys(Settings& s, const std::vector<std::string>& args);
int option_dkey(Settings& s, const std::vector<std::string>& args);
int option_drdb(Settings& s, const std::vector<std::string>& args);
int option_comparekey(Settings& s, const std::vector<std::string>& args);

// options_tools.cpp
int option_enc(Settings& s, const std::vector<std::string>& args);
int option_dec(Settings& s, const std::vector<std::string>& args);
int option_sha(Settings& s, const std::vector<std::string>& args);
int option_date(Settings& s, const std::vector<std::string>& args);
int option_genmb(Settings& s, const std::vector<std::string>& args);
int option_legal(Settings& s, const std::vector<std::string>& args);
int option_querynet(Settings& s, const std::vector<std::string>& args);
int option_gui(Settings& s, const std::vector<std::string>& args);
// Options whose operation comes with a later part of the engine (e-mail,
// firewall, upgrade, probes, database rebuild and shell): a line naming the
// option and kResultNotAvailable.
int option_not_available(Settings& s, const std::vector<std::string>& args);

}  // namespace vorn
