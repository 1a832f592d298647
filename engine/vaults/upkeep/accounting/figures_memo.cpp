#include "engine/vaults/upkeep/accounting/figures_memo.h"

#include <sqlite3.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "engine/vaults/upkeep/database_look.h"
#include "engine/vaults/upkeep/tabbed_lines.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

// Name -> (look, figures).
using Memo = std::map<std::string, std::pair<std::string, std::vector<uint64_t>>>;

std::string memoPath(const SettingsConfig& config) {
  return platform::joinPath(config.path, config.baseName + ".figures");
}

// Lines "<name>\t<look>\t<figure> <figure> ..."; a line of another form is
// left out.
Memo loadMemo(const SettingsConfig& config) {
  Memo memo;
  for (const auto& [name, look, text] : readTabbedLines(memoPath(config))) {
    std::vector<uint64_t> figures;
    const char* at = text.c_str();
    while (*at != '\0') {
      char* rest = nullptr;
      figures.push_back(std::strtoull(at, &rest, 10));
      if (rest == at || (*rest != ' ' && *rest != '\0')) break;
      at = *rest == ' ' ? rest + 1 : rest;
    }
    if (*at != '\0' || name.empty() || look.empty() || figures.empty()) continue;
    memo[name] = {look, std::move(figures)};
  }
  return memo;
}

}  // namespace

std::string settledLook(DBHandle& h) {
  // The status writers ask under their lock, which ranks above the
  // databases' locks (a retention step that holds a vault database writes
  // its status row): a handle another thread holds is not waited for, it
  // gives no look and its figures are read from the database.
  std::unique_lock<std::recursive_mutex> guard(h.lock, std::try_to_lock);
  if (!guard.owns_lock()) return {};
  if (h.mode != kDBOnDisk || h.db == nullptr || sqlite3_get_autocommit(h.db) == 0) return {};
  return databaseLook(h);
}

bool recallFigures(const SettingsConfig& config, const std::string& name, const std::string& look,
                   std::vector<uint64_t>& figures) {
  if (look.empty()) return false;
  const Memo memo = loadMemo(config);
  const auto it = memo.find(name);
  if (it == memo.end() || it->second.first != look) return false;
  figures = it->second.second;
  return true;
}

void keepFigures(const SettingsConfig& config, const std::string& name, const std::string& look, DBHandle& h,
                 const std::vector<uint64_t>& figures) {
  if (look.empty() || figures.empty() || settledLook(h) != look || name.find_first_of("\t\n") != std::string::npos)
    return;
  Memo memo = loadMemo(config);
  memo[name] = {look, figures};
  std::string text;
  for (const auto& [key, kept] : memo) {
    text += key + "\t" + kept.first + "\t";
    for (size_t i = 0; i < kept.second.size(); ++i) text += (i ? " " : "") + std::to_string(kept.second[i]);
    text += "\n";
  }
  // Figures that cannot be kept are read again next time; stale ones no
  // longer match the look of their database.
  (void)platform::writeFileAtomic(memoPath(config), text, 0600);
}

}  // namespace vorn
