// The embedded server's options: the fixed table (short name, long name,
// default), the intake of name/value pairs from "webserver.conf" beside the
// program (or a named file) and from the argument list, and the usage text.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace vorn::console {

// Positions in the option table; the context keeps the values in this order.
enum OptionIndex : int {
  kCgiPattern,
  kCgiEnvironment,
  kPutDeletePasswordsFile,
  kCgiInterpreter,
  kMaxRequestSize,
  kProtectUri,
  kAuthenticationDomain,
  kSsiPattern,
  kAccessLogFile,
  kSslChainFile,
  kEnableDirectoryListing,
  kErrorLogFile,
  kGlobalPasswordsFile,
  kIndexFiles,
  kEnableKeepAlive,
  kAccessControlList,
  kExtraMimeTypes,
  kListeningPorts,
  kDocumentRoot,
  kSslCertificate,
  kNumThreads,
  kRunAsUser,
  kUrlRewritePatterns,
  kHideFilesPatterns,
  // Limits of one connection: the whole request, its body included, must
  // arrive within the timeout, counted from when a worker took it; a body
  // above the size is refused.
  kRequestTimeoutMs,
  kMaxBodySize,
  // The generic handling of document_root: off unless "yes"; requests that
  // the console does not name are then served from the folder. CGI runs
  // only for scripts inside cgi_folder.
  kEnableGenericFiles,
  kCgiFolder,
  // The deadline of a connection's first bytes, its TLS handshake and its
  // request head (at most the request timeout).
  kHeadTimeoutMs,
  kOptionCount
};

struct WebServerOption {
  const char* shortName;
  const char* longName;
  const char* defaultValue;  // null: none
};

const WebServerOption& optionRow(int index);
// The row whose short or long name is name; -1 when none.
int optionIndex(const std::string& name);

// The most name/value pairs one start takes.
constexpr size_t kMaxOptionPairs = 19;

using OptionList = std::vector<std::pair<std::string, std::string>>;

// An option intake that cannot go on: the text says why (for standard error
// in the foreground, for the service log in the service).
struct OptionFailure {
  std::string message;
};

// Appends one pair; a document_root must name an existing folder.
[[nodiscard]] bool setOption(OptionList& list, const std::string& name, const std::string& value,
                             OptionFailure& failure);

// Fills the list from the configuration file and then the argument pairs
// (args[0] is the program path). A line of the file that does not read as
// "name value" is reported and skipped: a mistyped file never stops the
// service. usage is set when the arguments do not form pairs.
[[nodiscard]] bool readConfig(const std::vector<std::string>& args, OptionList& list, OptionFailure& failure,
                              bool& usage);

// The usage text (to standard error).
void showUsage();

}  // namespace vorn::console
