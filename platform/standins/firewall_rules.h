// The firewall stand-in: the rules the service asks for are recorded in
// "<program folder>/<base>.firewall", one tab-separated line each, and the
// request is reported as done. Nothing is opened in a real firewall; an
// administrator reads the file to see what the product expects to be let
// through. The file is rewritten atomically under a cross-process lock.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The rules file used by both programs; tests point it elsewhere.
[[nodiscard]] std::string firewallRulesFile();
void setFirewallRulesFile(const std::string& path);

// One rule as its fields, e.g. {"application", name, program path, scope}.
// Fields may hold neither tabs nor line breaks.
using FirewallRule = std::vector<std::string>;

// Every recorded rule, in file order (empty when there is no file).
[[nodiscard]] std::vector<FirewallRule> firewallRules();
// Whether the rule is recorded.
[[nodiscard]] bool firewallHasRule(const FirewallRule& rule);
// Records the rule unless it is there already. 0, 87 when a field holds a tab
// or line break, or the Windows error of the write.
[[nodiscard]] uint32_t firewallAddRule(const FirewallRule& rule);

}  // namespace platform
