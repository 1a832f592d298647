/*
 * Keeps firewall rules as text, one tab-separated line for each, in a file under the override
 * folder when one is set and the program folder otherwise. Adding a rule first looks through the
 * recorded names, then writes the old text plus the new record in one atomic replacement.
 */
#include "platform/firewall_rules.h"

#include <sstream>

#include "platform/files.h"
#include "platform/program.h"

namespace platform {

namespace {

// Tabs and line ends would split a record: they never reach the file.
std::string field(std::string text) {
  for (char& c : text)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return text;
}

// The name must stay the first field: firewallRuleNames takes what precedes the first tab.
std::string recordOf(const FirewallRule& rule) {
  return field(rule.name) + '\t' + field(rule.description) + '\t' + field(rule.grouping) + '\t' +
         field(rule.application) + "\tprotocol=" + std::to_string(rule.protocol) +
         "\tdirection=" + std::to_string(rule.direction) + "\taction=" + std::to_string(rule.action) +
         "\tenabled=" + (rule.enabled ? "1" : "0") + '\n';
}

}  // namespace

std::string firewallRulesPath() {
  const std::string override = programFolderOverride();
  return joinPath(override.empty() ? programFolder() : override, programBaseName() + ".firewall");
}

std::vector<std::string> firewallRuleNames() {
  std::string text;
  std::vector<std::string> names;
  if (readWholeFile(firewallRulesPath(), text) != 0) return names;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) names.push_back(line.substr(0, line.find('\t')));
  return names;
}

uint32_t addFirewallRule(const FirewallRule& rule) {
  // Compared in its cleaned form, since that is what the file holds: a tab between two words is
  // stored as a space.
  const std::string name = field(rule.name);
  for (const std::string& known : firewallRuleNames())
    if (known == name) return 0;
  std::string text;
  readWholeFile(firewallRulesPath(), text);
  // Keeps the new record from joining an unterminated last line.
  if (!text.empty() && text.back() != '\n') text += '\n';
  return writeFileAtomic(firewallRulesPath(), text + recordOf(rule));
}

}  // namespace platform
