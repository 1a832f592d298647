// Pulling one value out of a text between a marker and a terminator.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace vorn {

// The characters after the first occurrence of marker, up to terminator. Empty
// when the marker is absent, when the text ends first, or when the terminator
// does not come within maxLength characters.
std::string extractDelimited(std::string_view text, std::string_view marker, char terminator, size_t maxLength);

}  // namespace vorn
