// Small text helpers shared by the selection code (UTF-8 text).
#pragma once
#include <string>
#include <string_view>

#include "engine/foundation/text/text.h"  // startsWithNoCase, used with these

namespace vorn {

// Cuts blanks, tabs, carriage returns and line feeds at the end; with nbsp
// set, non-breaking spaces (U+00A0) too.
void trimTrailingBlanks(std::string& text, bool nbsp = false);

// The folder form of an exclusion: the folder, one separator and " /s".
std::string recursiveFolderText(std::string_view folder);

// Does the name match the pattern ('*' any run of characters, '?' any one
// character; everything else exactly)?
bool wildcardMatch(std::string_view pattern, std::string_view name);

}  // namespace vorn
