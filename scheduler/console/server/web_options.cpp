/*
 * Gathers the server's start options into one ordered list of name/value pairs, beside the table
 * that gives each option its names and default. readConfig takes the configuration file's pairs
 * first and the argument pairs after them; both go through setOption, which holds the list to its
 * cap and checks a document_root as it arrives. The first refusal ends the intake and returns
 * false, with the pairs taken so far still in the list. Names unknown to the table are stored too,
 * and values stay plain text.
 */
#include "scheduler/console/server/web_options.h"

#include <cstdio>
#include <cstring>
#include <sstream>

#include "platform/fs/files.h"
#include "scheduler/service/service_log.h"
#include "scheduler/service/service_main.h"

namespace vorn::console {

namespace {

// Rows stand in the order of OptionIndex, because setOption compares a row's position with
// kDocumentRoot. A new option needs its row and its enumerator at the same place; a missing row
// still compiles and leaves null names at the end, which optionIndex cannot compare.
const WebServerOption kOptions[kOptionCount] = {
    {"C", "cgi_pattern", "**.cgi$|**.pl$|**.php$"},
    {"E", "cgi_environment", nullptr},
    {"G", "put_delete_passwords_file", nullptr},
    {"I", "cgi_interpreter", nullptr},
    {"M", "max_request_size", "1048576"},
    {"P", "protect_uri", nullptr},
    {"R", "authentication_domain", "vorn.local"},
    {"S", "ssi_pattern", "**.shtml$|**.shtm$"},
    {"a", "access_log_file", nullptr},
    {"c", "ssl_chain_file", nullptr},
    {"d", "enable_directory_listing", "yes"},
    {"e", "error_log_file", nullptr},
    {"g", "global_passwords_file", nullptr},
    {"i", "index_files", "index.html,index.htm,index.cgi,index.shtml,index.php"},
    {"k", "enable_keep_alive", "no"},
    {"l", "access_control_list", nullptr},
    {"m", "extra_mime_types", nullptr},
    {"p", "listening_ports", "8080"},
    {"r", "document_root", "."},
    {"s", "ssl_certificate", nullptr},
    {"t", "num_threads", "10"},
    {"u", "run_as_user", nullptr},
    {"w", "url_rewrite_patterns", nullptr},
    {"x", "hide_files_patterns", nullptr},
    {"T", "request_timeout_ms", "30000"},
    {"B", "max_body_size", "8388608"},
    {"F", "enable_generic_files", "no"},
    {"X", "cgi_folder", nullptr},
    // The deadline of a connection's first bytes, its TLS handshake and its
    // request head (at most request_timeout_ms).
    {"H", "head_timeout_ms", "5000"},
};

// "/opt/vorn/sched" gives "/opt/vorn/"; a path without a slash gives an empty folder, so
// webserver.conf is then looked up in the current directory.
std::string folderOf(const std::string& programPath) {
  const size_t slash = programPath.find_last_of('/');
  return slash == std::string::npos ? std::string() : programPath.substr(0, slash + 1);
}

// One line of the file: a name, blanks, and a value up to the end of the
// line or a '#'. False when the line does not read that way.
bool splitConfigLine(const std::string& line, std::string& name, std::string& value) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  const size_t nameStart = i;
  while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
  name = line.substr(nameStart, i - nameStart);
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  // The value keeps its inner blanks: "index_files a.html, b.html  # start" gives "a.html, b.html"
  // once the trailing blanks are off.
  size_t end = line.find_first_of("\r#", i);
  if (end == std::string::npos) end = line.size();
  value = line.substr(i, end - i);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  return !name.empty() && !value.empty();
}

bool readConfigFile(const std::string& path, OptionList& list, OptionFailure& failure) {
  std::string text;
  if (!platform::readWholeFile(path, text).ok()) {
    failure.message = "Cannot open config file " + path + ": " + std::strerror(ENOENT);
    return false;
  }
  std::fprintf(stderr, "Loading config file %s\n", path.c_str());
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    // getline leaves the carriage return of a CRLF file in the line, so a blank line there reads
    // as a lone "\r".
    if (line.empty() || line[0] == '#' || line == "\r") continue;
    std::string name, value;
    if (!splitConfigLine(line, name, value)) {
      service::printServiceLog(service::kSvcWarning, "%s: line %d is invalid and is skipped\n", path.c_str(), number);
      std::fprintf(stderr, "%s: line %d is invalid and is skipped\n", path.c_str(), number);
      continue;
    }
    if (!setOption(list, name, value, failure)) return false;
  }
  return true;
}

}  // namespace

// The index is not checked: it must lie in 0 to kOptionCount - 1, so a -1 from optionIndex must
// not be passed on.
const WebServerOption& optionRow(int index) { return kOptions[index]; }

// Case matters: "e" is error_log_file while "E" is cgi_environment.
int optionIndex(const std::string& name) {
  for (int i = 0; i < kOptionCount; ++i)
    if (name == kOptions[i].shortName || name == kOptions[i].longName) return i;
  return -1;
}

bool setOption(OptionList& list, const std::string& name, const std::string& value, OptionFailure& failure) {
  // File and arguments fill the same list, so the cap covers both together; a repeated name takes
  // another place instead of replacing the earlier pair.
  if (list.size() >= kMaxOptionPairs) {
    failure.message = "Too many options specified";
    return false;
  }
  if (optionIndex(name) == kDocumentRoot) {
    // Only the part before the first comma is tested as a folder, yet the value is stored whole.
    const std::string root = value.substr(0, value.find(','));
    if (!platform::statFollowingLinks(root).isDir) {
      failure.message = "Invalid root directory: [" + value + "]: " + std::strerror(ENOENT);
      return false;
    }
  }
  list.emplace_back(name, value);
  return true;
}

bool readConfig(const std::vector<std::string>& args, OptionList& list, OptionFailure& failure, bool& usage) {
  usage = false;
  size_t first = 1;
  // A first argument without a dash names the configuration file, which must then be readable; the
  // default file may be missing. With {"prog", "my.conf", "-p", "8080"} the pairs start at index
  // 2, without my.conf at 1.
  if (args.size() > 1 && !args[1].empty() && args[1][0] != '-') {
    if (!readConfigFile(args[1], list, failure)) return false;
    first = 2;
  } else {
    const std::string path = folderOf(args.empty() ? std::string() : args[0]) + "webserver.conf";
    if (platform::pathExists(path) && !readConfigFile(path, list, failure)) return false;
  }
  for (size_t i = first; i < args.size(); i += 2) {
    // A lone "-", a name without a dash and a last name without a value all end here;
    // failure.message stays untouched, so the caller tells this case by usage.
    if (args[i].size() < 2 || args[i][0] != '-' || i + 1 >= args.size()) {
      usage = true;
      return false;
    }
    if (!setOption(list, args[i].substr(1), args[i + 1], failure)) return false;
  }
  return true;
}

void showUsage() {
  std::fprintf(stderr, "vorn web console %s, built %s\n", service::kServiceVersion, __DATE__);
  std::fprintf(stderr, "Usage:\n");
  std::fprintf(stderr, "  vorn_scheduler -A <htpasswd_file> <realm> <user> <passwd|->\n");
  std::fprintf(stderr, "  vorn_scheduler -w [-option value ...]   (after the options of webserver.conf beside the program)\n");
  std::fprintf(stderr, "\nOPTIONS:\n");
  for (const WebServerOption& row : kOptions)
    std::fprintf(stderr, "  -%s %s (default: \"%s\")\n", row.shortName, row.longName,
                 row.defaultValue ? row.defaultValue : "");
  std::fprintf(stderr, "\nExample:\n  vorn_scheduler -w -T 10000 -l -0.0.0.0/0,+127.0.0.1\n");
}

}  // namespace vorn::console
