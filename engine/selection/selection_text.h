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

}  // namespace vorn
