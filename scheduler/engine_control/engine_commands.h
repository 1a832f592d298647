// The engine operations that the console and the remote-management agent
// run and wait for: runEngineCommand runs one engine command line to its end
// and hands back its output; each engine_ wrapper builds one argument vector
// and turns the output into the result its caller uses. What the engine
// prints for each option is its console convention: lines of a result
// number, a blank and a text, and "return code is N" at the end of a job.
//
// The configuration given is private to the caller (a view) or the caller
// holds the settings lock; only the program folder, the base name, debug and
// rigoroussync are read. Texts from outside (an e-mail address, a domain and
// a computer name) are checked and passed as single arguments.
#pragma once
#include <string>
#include <vector>

#include "platform/result_codes.h"
#include "engine/foundation/config/settings.h"
#include "scheduler/engine_control/engine_process.h"

namespace vorn::service {

// The engine program is missing (runEngineCommand), or the output holds no
// leading result number (the parsed wrappers).
constexpr int kEngineNoResult = platform::code(platform::Result::Failed);
// A text from outside was refused; the engine was not run.
constexpr int kEngineArgumentRefused = -3;

// Runs the engine with args and waits for it and everything it started.
// output: its whole output, trimmed of trailing line feeds, carriage returns
// and tabs. 0 when it ran (whatever its own verdict, which is in the
// output), kEngineNoResult when the engine program is missing, else the
// negative code of execCapture.
[[nodiscard]] int runEngineCommand(const SettingsConfig& config, const std::vector<std::string>& args,
                                   std::string& output);

// The leading result number of an engine output: after the output is
// trimmed (and, with skipLeadingBlanks, blanks, tabs, carriage returns and
// line feeds at its start are passed over), a decimal number at its first
// character is the result, and the text after the blanks and tabs that
// follow the number's word is handed back. With no number there: the
// result is kEngineNoResult and text is the whole (trimmed) output.
int leadingResult(const std::string& output, bool skipLeadingBlanks, std::string& text);

// Trailing line feeds, carriage returns and tabs removed.
std::string trimmedOutput(const std::string& output);

// "-connect": the command's result; the trimmed output.
[[nodiscard]] int engine_connect(const SettingsConfig& config, std::string& output);
// "-email": 0 when the test mail went ("please check your inbox"), else 1;
// the output copied either way (a failure's says why).
[[nodiscard]] int engine_email(const SettingsConfig& config, std::string& output);
// "-support ADDRESS": 0 when the archive went ("zip file generated and
// successfully sent"; output copied), else 1; kEngineArgumentRefused for
// anything but one plain address. The engine sends the archive to another
// address than the support address only when confirmed ("-support ADDRESS
// confirm"): the person asking has been told what goes where.
[[nodiscard]] int engine_support(const SettingsConfig& config, std::string& output, const std::string& address,
                                 bool confirmed = false);
// "-sel": 0 when the output holds "return code is 0" anywhere, else 1; the
// trimmed output in both cases.
[[nodiscard]] int engine_sel(const SettingsConfig& config, std::string& output);
// The caller's own arguments: 0; the trimmed output.
int engine_command(const SettingsConfig& config, const std::vector<std::string>& args, std::string& output);
// "-upload" or "-upload 1": as runEngineCommand (0 when the engine ran);
// the trimmed output.
[[nodiscard]] int engine_upload(const SettingsConfig& config, std::string& output, bool full);
// "-testcommands" and "-plugins": the command's result; the trimmed output.
[[nodiscard]] int engine_testcommands(const SettingsConfig& config, std::string& output);
[[nodiscard]] int engine_plugins(const SettingsConfig& config, std::string& output);
// "-firewall 1" on the first call for the service, "-firewall 0" after it:
// true when the last '!' or '.' of the output (its first character aside)
// is '.'; the output untrimmed.
[[nodiscard]] bool engine_firewall(ServiceState& state, const SettingsConfig& config, std::string& output);
// "-sync", or "-sync 1" with INI rigoroussync: the leading result (blanks
// before it skipped) and the text after it.
[[nodiscard]] int engine_sync(const SettingsConfig& config, std::string& output);
// "-impersonate DOMAIN COMPUTER": the leading result and the text after it;
// kEngineArgumentRefused unless both are plain names.
[[nodiscard]] int engine_impersonate(const SettingsConfig& config, std::string& output, const std::string& domain,
                                     const std::string& computer);
// "-retrievehistory": the leading result and the text after it.
[[nodiscard]] int engine_retrievehistory(const SettingsConfig& config, std::string& output);
// "-querymachines": the leading result and the text after it.
[[nodiscard]] int engine_querymachines(const SettingsConfig& config, std::string& output);

// The checks of texts from outside: a computer or domain name (valid UTF-8,
// at most 255 bytes, no blank, control character, quote, slash, backslash or
// leading '-' or '.'), and one plain e-mail address local@domain of the
// same characters.
bool isPlainHostName(const std::string& name);
bool isPlainMailAddress(const std::string& address);

}  // namespace vorn::service
