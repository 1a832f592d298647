// The two read-only listings of the catalogue for choosing what to restore,
// written to standard output.
//
// "-history" (restorableFiles): a header, then one line per link version,
// per restorable file version and per file version that cannot be restored:
//   Link, <backup date>, "<path>", 0, <modify date>, <delete date>, 0, "<target>"
//   File, <backup date>, "<path>", <bytes>, <modify date>, <delete date>, <inodeID>,
//   "Not Present", <backup date>, "<path>", <bytes>, <modify date>, <delete date>, <inodeID>,
// each date as "YYYY/MM/DD hh:mm:ss" of the stored value, empty when 0.
//
// "-contains" (findInCatalog): every folder and file whose name contains the
// text, as Folder("<path>"); and File("<path>");. The text is matched
// literally: '%', '_' and '\' in it are no wildcards, and it reaches SQL only
// as a bound value.
#pragma once
#include <string>

#include "engine/foundation/config/settings.h"

namespace vorn {

constexpr const char* kHistoryHeader = "Type, Backup-Date, Path, Bytes, Modify-Date, Delete-Date, InodeID, Link-Target\n";

// Results of the listings besides 0.
constexpr int kListingQueryFailed = -3;     // restorableFiles: a query could not be run
constexpr int kSearchQueryFailed = 253;     // findInCatalog: the search could not be run
constexpr int kSearchFolderMissing = 254;   // findInCatalog: a file's folder row is missing

[[nodiscard]] int restorableFiles(Settings& settings);
[[nodiscard]] int findInCatalog(Settings& settings, const std::string& text);

// The text as a LIKE pattern with '\' as its escape: "%<text>%" with every
// '\', '%' and '_' of the text escaped.
std::string containsPattern(const std::string& text);

}  // namespace vorn
