// "-firewall": can the engine open outbound TCP connections to every server
// it will need? Each failed test prints a line; the summary's last '.' or
// '!' tells the scheduling service the outcome ('.' all passed, '!' any
// failed). With the argument 1 the engine's outbound rule is added first
// (the firewall stand-in of platform/standins/firewall_rules.h, once per rule name).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/foundation/config/settings.h"

namespace vorn {

// Results of tcp_connect_test.
enum ConnectTestResult : int {
  kConnectSent = 0,
  kConnectNoStart = 1,  // kept for the numbering; never given here
  kConnectNoResolve = 2,
  kConnectNoSocket = 3,
  kConnectRefused = 4,
  kConnectSendFailed = 5,
};

// The address text before anything was resolved.
inline constexpr const char* kUnresolvedAddress = "?.?.?.?";

// Runs every test and prints the outcome; always 0 (the summary says it).
int test_firewall(Settings& settings, int addRule);

// Records the engine's outbound rule; 0 (a failure is printed).
int add_firewall_rule();

// Tests host:port and prints a failure (and, when verbose, a success).
// An empty host or port 0 is a failed test, never a silent pass.
int print_connect_result(const std::string& host, unsigned port, int verbose);

// Connects and sends "firewall_test"; address gets the address tried, or
// "?.?.?.?" when the name gave none.
[[nodiscard]] int tcp_connect_test(const std::string& host, unsigned port, std::string& address);

// The endpoint of "<base>.pay": host and port, or false when the file is
// missing, its first field is 0 or a field is missing.
[[nodiscard]] bool payEndpoint(const std::string& text, std::string& host, unsigned& port);

// "-firewall 0|1".
[[nodiscard]] int option_firewall(Settings& s, const std::vector<std::string>& args);

}  // namespace vorn
