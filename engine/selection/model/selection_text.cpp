/*
 * Trims line ends, builds the folder form of an exclusion and matches wildcards, all on UTF-8
 * bytes.
 */
#include "engine/selection/model/selection_text.h"

#include "engine/foundation/text/text.h"

namespace vorn {

void trimTrailingBlanks(std::string& text, bool nbsp) {
  for (;;) {
    if (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
      text.pop_back();
    } else if (nbsp && text.size() >= 2 && text.compare(text.size() - 2, 2, "\xC2\xA0") == 0) {
      // U+00A0 takes two bytes in UTF-8, so both go together.
      text.resize(text.size() - 2);
    } else {
      return;
    }
  }
}

std::string recursiveFolderText(std::string_view folder) {
  std::string text(folder);
  if (text.empty() || text.back() != '/') text += '/';
  return text + " /s";
}

bool wildcardMatch(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // Lets the star match nothing at first and remembers where to retry. For "a*c" against
      // "abc", c fails on b, so the star takes b and c then matches.
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace vorn
