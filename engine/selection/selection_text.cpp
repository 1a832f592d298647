/*
 * Trims the end of selection text and builds the folder form of exclusions.
 */
#include "engine/selection/selection_text.h"

#include "engine/foundation/text/text.h"

namespace vorn {

void trimTrailingBlanks(std::string& text, bool nbsp) {
  for (;;) {
    if (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
      text.pop_back();
    } else if (nbsp && text.size() >= 2 && text.compare(text.size() - 2, 2, "\xC2\xA0") == 0) {
      // U+00A0 is two bytes in UTF-8, so both go together; the loop then looks again for blanks
      // before it.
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

}  // namespace vorn
