/*
 * Tries an outbound TCP connection to the hosts of the vault slots, the portal entries and the pay
 * endpoint in turn, then prints a summary. test_firewall owns one Tally and hands it to the three
 * test steps; Tally::test goes through print_connect_result to tcp_connect_test, which makes the
 * connection and reports the address it tried. Deciphered slot hosts and portal records are wiped
 * in the loop pass that made them. printSummary has to come last, since it reads the finished
 * counts and its closing mark carries the outcome.
 */
#include "engine/control/probes/firewall_test.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "engine/control/args/arguments.h"
#include "engine/control/portal/portal_internal.h"
#include "engine/foundation/keys/secret_records.h"
#include "engine/foundation/config/secure_wipe.h"
#include "engine/foundation/text/text.h"
#include "engine/vaults/core/vault_backend.h"
#include "platform/fs/files.h"
#include "platform/standins/firewall_rules.h"
#include "platform/net/net_connect.h"
#include "platform/process/program.h"

namespace vorn {

namespace {

// A slot that names no host is tested at its back-end's service host, if
// it has one, on this port.
constexpr uint16_t kHttpsPort = 443;

// Counts for one run of the tests. Any result other than kConnectSent is a failure, so failed
// never exceeds tests and printSummary can subtract the two unsigned counts without wrapping.
struct Tally {
  unsigned tests = 0, failed = 0;
  int verbose = 0;
  void test(const std::string& host, unsigned port) {
    ++tests;
    if (print_connect_result(host, port, verbose) != kConnectSent) ++failed;
  }
};

// The product word: the executable's name without folder, cut at its first
// '.' and then at its last '_'.
std::string productWord() {
  // For "/opt/x/abc_def_x.bin" the steps give "abc_def_x.bin", "abc_def_x" and then "abc_def". A
  // path without '/' is kept whole, because npos + 1 is 0.
  std::string name = platform::programPath();
  name = name.substr(name.find_last_of('/') + 1);
  name = name.substr(0, name.find('.'));
  const size_t underscore = name.rfind('_');
  return underscore == std::string::npos ? name : name.substr(0, underscore);
}

// An S3 host may carry its scheme ("http://host", "https://host/"): the
// connection goes to the bare host, on the slot's port or the scheme's own.
void testS3Host(std::string host, unsigned port, Tally& tally) {
  unsigned schemePort = kHttpsPort;
  if (startsWithNoCase(host, "http://")) {
    host.erase(0, 7);
    schemePort = 80;
  } else if (startsWithNoCase(host, "https://")) {
    host.erase(0, 8);
  }
  host = host.substr(0, host.find('/'));
  tally.test(host, port != 0 ? port : schemePort);
  secureWipe(host);
}

void testSlots(Settings& s, Tally& tally) {
  // Slot 0 is left out; the loop begins at 1.
  for (size_t slot = 1; slot < kVaultSlots; ++slot) {
    // A slot counts as in use when its method is set and at least one of the two low flag bits is:
    // flags 6 pass (6 & 3 is 2), flags 4 do not (4 & 3 is 0).
    if (s.config.rmethod[slot] == 0 || (s.config.rflags[slot] & 3u) == 0) continue;
    std::string registration = decipherSecretText(s.config, s.secrets.rregfqdn[slot]);
    std::string host = decipherSecretText(s.config, s.secrets.rhostfqdn[slot]);
    const char* serviceHost = vault_backend_for(s.config, static_cast<int>(slot)).capabilities.defaultHost;
    if (s.config.rmethod[slot] == VDB_S3) {
      // An S3 vault has no registration host; with no host of its own it is
      // the service's.
      if (host.empty() && serviceHost != nullptr)
        tally.test(serviceHost, kHttpsPort);
      else
        testS3Host(host, s.config.rdataport[slot], tally);
    } else {
      // Port 0 is the HTTPS port, as the winsvc client takes it.
      const auto portOr443 = [](unsigned port) { return port != 0 ? port : unsigned{kHttpsPort}; };
      // A slot that is not S3 adds two tests to the tally, its registration host here and its data
      // host below. The service host replaces only an empty data host, never an empty registration
      // host.
      tally.test(registration, portOr443(s.config.rregport[slot]));
      if (host.empty() && serviceHost != nullptr)
        tally.test(serviceHost, kHttpsPort);
      else
        tally.test(host, portOr443(s.config.rdataport[slot]));
    }
    // Both deciphered texts are wiped at the end of each pass, so a new path through the loop body
    // must not skip these two lines.
    secureWipe(registration);
    secureWipe(host);
  }
}

void testPortals(Settings& s, Tally& tally) {
  for (size_t entry = 0; entry < kPortalEntries; ++entry) {
    if (s.config.portalProtocol[entry] == 0) continue;
    // The record may carry the portal's login ("user:password@host"): only
    // the host is tested, and so only the host can appear in the output.
    std::string record = decipherSecretText(s.config, s.secrets.portalHost[entry]);
    // The host is a copy of its own, so the record can be wiped before the connection is tried.
    const std::string host = portal_host_part(record);
    secureWipe(record);
    tally.test(host, s.config.portalPort[entry]);
  }
}

void testPayEndpoint(Settings& s, Tally& tally) {
  std::string bytes, text;
  // A pay file that cannot be read adds nothing to the tally: it counts neither as a test nor as a
  // failure.
  if (!platform::readWholeFile(platform::joinPath(s.config.path, s.config.baseName + ".pay"), bytes).ok()) return;
  // payEndpoint works on single bytes, so UTF-16LE content is converted first; a failed conversion
  // drops the test. Other content goes on as it is, and payEndpoint takes off a UTF-8 byte order
  // mark.
  if (looksLikeUtf16le(bytes)) {
    if (utf16leBytesToUtf8(bytes, text) != 0) return;
  } else {
    text = bytes;
  }
  std::string host;
  unsigned port = 0;
  if (payEndpoint(text, host, port)) tally.test(host, port);
}

// A reader of the output looks for its last '.' or '!'. The folder path may contain dots, so it
// stands before the closing '!', and nothing with either mark may be printed after this text.
void printSummary(const Settings& s, const Tally& t) {
  const char* path = s.config.path.c_str();
  if (t.failed == 0) {
    std::printf("Congratulations, firewall test completed successfully (%u connection tests were performed).\n",
                t.tests);
  } else if (t.failed == 1 && t.tests == 1) {
    // The branches differ in their singular and plural wording: 1 failure in 1 test comes here, 1
    // in 5 reports 4 successes below, and 3 in 5 reports 2 in the last branch.
    std::printf("\n%d connection test failed (%d connection succeeded)\n\nYou must resolve this problem before "
                "continuing.  As a first step please verify that no antimalware or firewall is blocking the "
                "programs in '%s' from making outbound connections!\n",
                1, 0, path);
  } else if (t.failed == 1) {
    std::printf("\n%d connection test failed (%u connections succeeded).\n\nYou must resolve this problem before "
                "continuing.  As a first step please verify that no antimalware or firewall is blocking the "
                "programs in '%s' from making outbound connections!\n",
                1, t.tests - 1, path);
  } else {
    std::printf("\n%u connection tests failed (%u connections succeeded).\n\nYou must resolve these problems "
                "before continuing.  As a first step please verify that no antimalware or firewall is blocking the "
                "programs in '%s' from making outbound connections!\n",
                t.failed, t.tests - t.failed, path);
  }
}

}  // namespace

bool payEndpoint(const std::string& text, std::string& host, unsigned& port) {
  std::string flat = text;
  // Without this the mark would stick to the first field, atol would read it as 0 and the endpoint
  // would pass for disabled.
  if (flat.rfind("\xEF\xBB\xBF", 0) == 0) flat.erase(0, 3);
  for (char& c : flat)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  std::istringstream fields(flat);
  std::string enabled, second, third, portText, url;
  if (!(fields >> enabled >> second >> third >> portText)) return false;
  std::getline(fields >> std::ws, url);
  while (!url.empty() && url.back() == ' ') url.pop_back();
  if (url.empty() || std::atol(enabled.c_str()) == 0) return false;
  for (const char* scheme : {"http://", "https://"}) {
    if (startsWithNoCase(url, scheme)) {
      url.erase(0, std::string_view(scheme).size());
      break;
    }
  }
  host = url.substr(0, url.find_first_of("/:"));
  port = static_cast<unsigned>(std::atol(portText.c_str()));
  return true;
}

int tcp_connect_test(const std::string& host, unsigned port, std::string& address) {
  address = kUnresolvedAddress;
  // Checked before the cast to 16 bits, which would turn 65979 into 443 and test the wrong port.
  if (port > 65535) return kConnectRefused;
  std::string tried;
  const platform::ConnectOutcome outcome =
      platform::connectAndSend(host, static_cast<uint16_t>(port), "firewall_test", tried);
  // An empty text means that no address was tried; the placeholder then stays, and
  // print_connect_result knows the unresolved case by its leading '?'.
  if (!tried.empty()) address = tried;
  return static_cast<int>(outcome);
}

int print_connect_result(const std::string& host, unsigned port, int verbose) {
  std::string address;
  const int rc = tcp_connect_test(host, port, address);
  if (rc != kConnectSent) {
    if (address[0] == '?')
      std::printf("FAILED to DNS resolve [%s] to an IP address so couldn't test connection through firewall! Is "
                  "your network up?\n",
                  host.c_str());
    else
      std::printf("FAILED to reach [%s] at IP [%s] on TCP port %u outbound!\n", host.c_str(), address.c_str(), port);
  } else if (verbose != 0) {
    std::printf("Successfully connected to [%s] (%s) on TCP port %u\n", host.c_str(), address.c_str(), port);
  }
  return rc;
}

int add_firewall_rule() {
  // The word goes into the rule's name, so an executable renamed in that part of its name asks for
  // a differently named rule.
  const std::string word = productWord();
  // Name, description, grouping, program, then the TCP outbound allow rule.
  const platform::FirewallRule rule{word + " Online Backup (TCP-Out)", word + " Online Backup TCP outbound ports",
                                    word + " Online Backup",           platform::programPath(),
                                    "protocol=6",                      "direction=2",
                                    "action=1",                        "enabled=1"};
  if (const uint32_t rc = platform::firewallAddRule(rule); rc != 0) std::printf("Firewall Rule Add failed: 0x%08x\n", rc);
  return 0;
}

int test_firewall(Settings& settings, int addRule) {
  // The rule is added before the first connection, so that the tests run with it in place.
  if (addRule != 0) add_firewall_rule();
  Tally tally;
  tally.verbose = settings.config.debug;
  testSlots(settings, tally);
  testPortals(settings, tally);
  testPayEndpoint(settings, tally);
  printSummary(settings, tally);
  std::fflush(stdout);
  return 0;
}

int option_firewall(Settings& s, const std::vector<std::string>& args) {
  // args must hold at least two entries; a non-zero number in the second one asks for the rule.
  return test_firewall(s, static_cast<int>(numberArgument(args[1])));
}

}  // namespace vorn
