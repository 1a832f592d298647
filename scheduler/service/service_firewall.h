// The firewall exceptions of the web console, made at every service start:
// the service program as an authorised application and the console port as
// an open TCP port, both for the local subnet. On Linux they go to the
// firewall stand-in (platform/standins/firewall_rules.h).
#pragma once
#include <string>

#include "scheduler/service/service_state.h"

namespace vorn::service {

// Results of addFirewallExceptions.
constexpr int kFirewallDone = 0;
constexpr int kFirewallAppFailed = -3;
constexpr int kFirewallPortFailed = -4;

// "<name> Application (.EXE)" for the program, then "<name> Application Port
// (<port>) for https" for the console port (none while the port is 0). A rule
// already recorded is left as it is.
[[nodiscard]] int addFirewallExceptions(ServiceState& state, const std::string& programPath, const std::string& name);

bool firewallAppIsEnabled(const std::string& programPath);
// 0 or the stand-in's error.
[[nodiscard]] uint32_t firewallAddApp(const std::string& programPath, const std::string& name);
[[nodiscard]] uint32_t firewallPortAdd(int port, const std::string& name);

}  // namespace vorn::service
