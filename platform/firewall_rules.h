// The stand-in for Windows Firewall's rule store: the rules the programs ask
// for are recorded, one line each, in "<program folder>/<base>.firewall",
// and adding one reports success. Nothing on the system's own packet filter
// changes. A rule whose name is already recorded is not added again.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct FirewallRule {
  std::string name, description, grouping, application;
  int protocol = 6;   // TCP
  int direction = 2;  // outbound
  int action = 1;     // allow
  bool enabled = true;
};

// The rule file of the program folder.
std::string firewallRulesPath();

// Records the rule unless one of that name is there (atomic rewrite of the
// file). 0, or the Windows error of the write.
uint32_t addFirewallRule(const FirewallRule& rule);

// The recorded rules' names, in the order they were added.
std::vector<std::string> firewallRuleNames();

}  // namespace platform
