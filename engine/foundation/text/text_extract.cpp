/*
 * Cuts one value out of a text without reporting why a result is empty.
 */
#include "engine/foundation/text/text_extract.h"

namespace vorn {

std::string extractDelimited(std::string_view text, std::string_view marker, char terminator, size_t maxLength) {
  size_t at = text.find(marker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = text.substr(at + marker.size());
  size_t end = rest.find(terminator);
  // A value of exactly maxLength characters is still taken; a longer one is dropped, not
  // shortened.
  if (end == std::string_view::npos || end > maxLength) return {};
  return std::string(rest.substr(0, end));
}

}  // namespace vorn
