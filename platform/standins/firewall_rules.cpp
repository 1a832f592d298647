/*
 * Keeps the recorded rules as lines of a text file, with tabs between the fields. Each query reads
 * and parses the file again, so rules added by another process are seen. Adding a rule takes a
 * cross-process lock, looks for a duplicate and rewrites the whole file; the queries take no such
 * lock.
 */
#include "platform/standins/firewall_rules.h"

#include <mutex>
#include <sstream>

#include "platform/errors.h"
#include "platform/fs/files.h"
#include "platform/process/named_mutex.h"
#include "platform/process/program.h"

namespace platform {

namespace {

// The firewall stand-in's file is one for the process, as the system's rules would be.
std::mutex g_pathLock;
std::string g_rulesFile;

std::string lineOf(const FirewallRule& rule) {
  std::string line;
  for (size_t i = 0; i < rule.size(); ++i) line += (i ? "\t" : "") + rule[i];
  return line;
}

// Tabs and line breaks are the file's separators, so a field holding one would be read back as
// several; a rule without fields would make a blank line, which parseRules skips.
bool plainFields(const FirewallRule& rule) {
  for (const std::string& f : rule)
    if (f.find_first_of("\t\r\n") != std::string::npos) return false;
  return !rule.empty();
}

std::vector<FirewallRule> parseRules(const std::string& text) {
  std::vector<FirewallRule> rules;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    FirewallRule rule;
    size_t start = 0;
    // Empty fields are kept: "a", two tabs and "b" give {"a", "", "b"}.
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      rule.push_back(line.substr(start, tab - start));
    rule.push_back(line.substr(start));
    rules.push_back(rule);
  }
  return rules;
}

}  // namespace

std::string firewallRulesFile() {
  std::lock_guard<std::mutex> g(g_pathLock);
  if (g_rulesFile.empty()) return joinPath(programFolder(), programBaseName() + ".firewall");
  return g_rulesFile;
}

void setFirewallRulesFile(const std::string& path) {
  std::lock_guard<std::mutex> g(g_pathLock);
  g_rulesFile = path;
}

std::vector<FirewallRule> firewallRules() {
  std::string text;
  if (!readWholeFile(firewallRulesFile(), text).ok()) return {};
  return parseRules(text);
}

bool firewallHasRule(const FirewallRule& rule) {
  for (const FirewallRule& r : firewallRules())
    if (r == rule) return true;
  return false;
}

uint32_t firewallAddRule(const FirewallRule& rule) {
  if (!plainFields(rule)) return kErrorInvalidParameter;
  const std::string path = firewallRulesFile();
  // Taken before the read, so that two processes adding at once cannot both start from the same
  // text and lose one rule.
  NamedMutex m(parentOf(path), "firewall");
  NamedMutexGuard g(m);
  std::string text;
  (void)readWholeFile(path, text);  // no file yet: no rules
  for (const FirewallRule& r : parseRules(text))
    if (r == rule) return 0;
  // A last line without its line end would otherwise run into the new rule.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += lineOf(rule) + "\n";
  return writeFileAtomic(path, text, 0644).code;
}

}  // namespace platform
