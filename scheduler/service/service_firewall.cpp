/*
 * Adds the firewall rules for the service program and its console port. addFirewallExceptions
 * handles the program first, then the port, and stops at the first failure, leaving a program rule
 * already added in place.
 */
#include "scheduler/service/service_firewall.h"

#include "engine/foundation/text/printf_text.h"
#include "platform/standins/firewall_rules.h"

namespace vorn::service {

namespace {

constexpr const char* kLocalSubnet = "local-subnet";

// firewallAppIsEnabled reads the kind at index 0 and the path at index 2, so this field order must
// change together with it.
platform::FirewallRule appRule(const std::string& programPath, const std::string& name) {
  return {"application", name + " Application (.EXE)", programPath, kLocalSubnet};
}

}  // namespace

bool firewallAppIsEnabled(const std::string& programPath) {
  for (const platform::FirewallRule& r : platform::firewallRules())
    if (r.size() == 4 && r[0] == "application" && r[2] == programPath) return true;
  return false;
}

uint32_t firewallAddApp(const std::string& programPath, const std::string& name) {
  if (firewallAppIsEnabled(programPath)) return 0;
  return platform::firewallAddRule(appRule(programPath, name));
}

uint32_t firewallPortAdd(int port, const std::string& name) {
  const std::string ruleName = textf("%s Application Port (%d) for https", name.c_str(), port);
  return platform::firewallAddRule({"port", ruleName, "tcp/" + std::to_string(port), kLocalSubnet});
}

int addFirewallExceptions(ServiceState& state, const std::string& programPath, const std::string& name) {
  const int port = static_cast<int>(state.params.tcpPort);
  if (firewallAddApp(programPath, name) != 0) return kFirewallAppFailed;
  // Port 0 means no console port was found; the rule is skipped and the result is still
  // kFirewallDone.
  if (port != 0 && firewallPortAdd(port, name) != 0) return kFirewallPortFailed;
  return kFirewallDone;
}

}  // namespace vorn::service
