/*
 * Runs the engine program with a command switch, captures what it prints and turns that into a
 * result and a text for the caller. Most wrappers go through runEngineCommand, which starts the
 * engine, traces the run and trims the output. The verdict then comes from the run's own return
 * value, from a number at the start of the output, or from a phrase inside it. Host names and mail
 * addresses are checked before they become arguments. The firewall test stands apart: it reads the
 * raw output and keeps a flag in the service state that marks the first test.
 */
#include "scheduler/engine_control/engine_commands.h"

#include <climits>

#include "engine/foundation/text/text.h"
#include "platform/fs/files.h"
#include "scheduler/engine_control/engine_process.h"
#include "scheduler/service/service_log.h"

namespace vorn::service {

namespace {

// Counted in bytes, not characters, so a name in multi-byte UTF-8 reaches the limit with fewer
// letters.
constexpr size_t kMaxNameBytes = 255;

void trace(const SettingsConfig& config, const std::string& text) {
  if (config.debug) writeServiceLogUtf8(kSvcTrace, text);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool plainCharacters(const std::string& text) {
  if (text.empty() || text.size() > kMaxNameBytes || !isValidUtf8(text)) return false;
  // A leading '-' could be taken by the engine for a switch instead of a value.
  if (text[0] == '-' || text[0] == '.') return false;
  // The bytes are read as unsigned: as signed values, those of a multi-byte UTF-8 character would
  // be negative, fall under the 0x20 test and be refused.
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7F || c == '"' || c == '\'' || c == '/' || c == '\\' || c == '`') return false;
  return true;
}

// The wrappers that answer with a leading result number.
int parsedCommand(const SettingsConfig& config, const std::vector<std::string>& args, std::string& output,
                  bool skipBlanks) {
  std::string captured;
  (void)runEngineCommand(config, args, captured);  // a run that failed leaves no result in the output, which says so
  return leadingResult(captured, skipBlanks, output);
}

// The wrappers whose success is a text in the output.
int textCommand(const SettingsConfig& config, const std::vector<std::string>& args, std::string& output,
                const char* success) {
  std::string captured;
  (void)runEngineCommand(config, args, captured);  // a run that failed leaves no success text in the output
  // On failure output is left as the caller passed it; the engine's text is handed over only on
  // success.
  if (captured.find(success) == std::string::npos) return 1;
  output = captured;
  return 0;
}

}  // namespace

std::string trimmedOutput(const std::string& output) {
  // Line ends and tabs are cut but blanks are kept, so "ok \r\n" becomes "ok " with its blank.
  size_t end = output.size();
  while (end > 0 && (output[end - 1] == '\n' || output[end - 1] == '\r' || output[end - 1] == '\t')) --end;
  return output.substr(0, end);
}

int runEngineCommand(const SettingsConfig& config, const std::vector<std::string>& args, std::string& output) {
  output.clear();
  trace(config, "before process the command \n");
  const std::string engine = enginePath(config);
  // Without an engine nothing is started: output stays empty and the caller gets kEngineNoResult.
  if (!platform::pathExists(engine)) return kEngineNoResult;
  std::vector<std::string> argv{engine};
  argv.insert(argv.end(), args.begin(), args.end());
  // This joined line is for the trace only. The engine is started from argv, where an argument
  // that contains blanks stays one argument.
  std::string line = engine;
  for (const std::string& a : args) line += " " + a;
  trace(config, "after validate engine with retval 0 buff[" + line + "]\n");
  std::string captured;
  const int rc = execCapture(argv, config.path, captured);
  trace(config, "after process the command with retval " + std::to_string(rc) + " text[" + captured + "]\n");
  output = trimmedOutput(captured);
  return rc;
}

// Splits "<number><rest of word> <text>": "3: host added" gives 3 and the text "host added",
// because whatever is attached to the digits is dropped up to the next blank.
int leadingResult(const std::string& output, bool skipLeadingBlanks, std::string& text) {
  const std::string trimmed = trimmedOutput(output);
  size_t at = 0;
  if (skipLeadingBlanks)
    while (at < trimmed.size() && (isBlank(trimmed[at]) || trimmed[at] == '\r' || trimmed[at] == '\n')) ++at;
  // Only a digit starts a result, so "-1 failed" has none. The text is still handed back, to show
  // what the engine said.
  if (at >= trimmed.size() || trimmed[at] < '0' || trimmed[at] > '9') {
    text = trimmed.substr(at);
    return kEngineNoResult;
  }
  long long number = 0;
  // Capped at INT_MAX after every digit, so the next multiplication by 10 fits in a long long and
  // the final cast fits in an int: "99999999999" gives 2147483647.
  for (; at < trimmed.size() && trimmed[at] >= '0' && trimmed[at] <= '9'; ++at)
    number = std::min<long long>(number * 10 + (trimmed[at] - '0'), INT_MAX);
  while (at < trimmed.size() && !isBlank(trimmed[at])) ++at;
  while (at < trimmed.size() && isBlank(trimmed[at])) ++at;
  text = trimmed.substr(at);
  return static_cast<int>(number);
}

bool isPlainHostName(const std::string& name) { return plainCharacters(name) && name.find('@') == std::string::npos; }

// Asks for exactly one '@' with something before it, then checks the part after it as a host name
// of its own. "ops@host1" passes; "@host1", "ops@" and "ops@-x" do not.
bool isPlainMailAddress(const std::string& address) {
  const size_t at = address.find('@');
  if (at == std::string::npos || address.find('@', at + 1) != std::string::npos) return false;
  return plainCharacters(address) && at > 0 && isPlainHostName(address.substr(at + 1));
}

int engine_connect(const SettingsConfig& config, std::string& output) {
  return runEngineCommand(config, {"-connect"}, output);
}

int engine_email(const SettingsConfig& config, std::string& output) {
  // A mail that did not go: what the engine said is why.
  (void)runEngineCommand(config, {"-email"}, output);  // a run that failed leaves no success text in the output
  // Unlike textCommand, this leaves the engine's text in output on failure too.
  return output.find("please check your inbox") == std::string::npos ? 1 : 0;
}

int engine_support(const SettingsConfig& config, std::string& output, const std::string& address, bool confirmed) {
  // Refused before the engine is started, with output left untouched.
  if (!isPlainMailAddress(address)) return kEngineArgumentRefused;
  std::vector<std::string> args = {"-support", address};
  if (confirmed) args.emplace_back("confirm");
  return textCommand(config, args, output, "zip file generated and successfully sent");
}

int engine_sel(const SettingsConfig& config, std::string& output) {
  // What the test found and met is the caller's to show either way.
  (void)runEngineCommand(config, {"-sel"}, output);  // its verdict is the text's
  return output.find("return code is 0") != std::string::npos ? 0 : 1;
}

int engine_command(const SettingsConfig& config, const std::vector<std::string>& args, std::string& output) {
  (void)runEngineCommand(config, args, output);  // the output is the caller's answer
  // The result is 0 even when the engine could not be started; output is then empty.
  return 0;
}

int engine_upload(const SettingsConfig& config, std::string& output, bool full) {
  return runEngineCommand(config, full ? std::vector<std::string>{"-upload", "1"} : std::vector<std::string>{"-upload"},
                          output);
}

int engine_testcommands(const SettingsConfig& config, std::string& output) {
  return runEngineCommand(config, {"-testcommands"}, output);
}

int engine_plugins(const SettingsConfig& config, std::string& output) {
  return runEngineCommand(config, {"-plugins"}, output);
}

bool engine_firewall(ServiceState& state, const SettingsConfig& config, std::string& output) {
  // exchange reads and sets the flag in one step, so of several callers at once only the one that
  // finds it unset passes "1".
  const bool first = !state.firewallTested.exchange(true);
  output.clear();
  const std::string engine = enginePath(config);
  if (!platform::pathExists(engine)) return false;
  // The verdict is the output's last mark, so it is read untrimmed.
  // An engine that did not run leaves no '.' in the output: the test fails.
  (void)execCapture({engine, "-firewall", first ? "1" : "0"}, config.path, output);
  // Searches backwards for the last '.' or '!', stepping over line ends and other characters:
  // "port open.\n" passes, while "Testing... blocked!\n" fails in spite of its earlier dots.
  for (size_t i = output.size(); i > 1; --i) {
    const char c = output[i - 1];
    if (c == '!' || c == '.') return c == '.';
  }
  return false;
}

int engine_sync(const SettingsConfig& config, std::string& output) {
  // The only caller that lets blanks and line ends stand before the number; for the others such an
  // answer has no result.
  return parsedCommand(config,
                       config.rigoroussync ? std::vector<std::string>{"-sync", "1"} : std::vector<std::string>{"-sync"},
                       output, true);
}

int engine_impersonate(const SettingsConfig& config, std::string& output, const std::string& domain,
                       const std::string& computer) {
  // Both names are checked first, so neither can reach the engine as a switch or as an empty
  // argument.
  if (!isPlainHostName(domain) || !isPlainHostName(computer)) return kEngineArgumentRefused;
  return parsedCommand(config, {"-impersonate", domain, computer}, output, false);
}

int engine_retrievehistory(const SettingsConfig& config, std::string& output) {
  const int result = parsedCommand(config, {"-retrievehistory"}, output, false);
  trace(config, "FINALE retval " + std::to_string(result) + " text[" + output + "]\n");
  return result;
}

int engine_querymachines(const SettingsConfig& config, std::string& output) {
  // output receives only the text after the result number; when there is no number it holds the
  // whole trimmed answer.
  return parsedCommand(config, {"-querymachines"}, output, false);
}

}  // namespace vorn::service
