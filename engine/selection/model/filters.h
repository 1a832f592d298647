// The pattern steps after the scan: the filters take out of the backup queue
// every queued file whose full path matches one of today's pattern
// exclusions (type 4); the do-not-compress step marks every file whose path
// matches one of today's do-not-compress patterns (type 8) to be stored
// uncompressed. Patterns are searched case-insensitively in the path with the
// advanced syntax (regex/regex.h); a pattern that does not compile matches
// nothing. Every pattern is compiled once per run, before the rows are read.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/config/settings.h"
#include "engine/selection/regex/regex.h"

namespace vorn {

// One of today's patterns, compiled.
struct CompiledFilter {
  int day = 0;
  size_t index = 0;  // position in its day list
  std::string pattern;
  std::string origin;
  std::shared_ptr<Regex> regex;
};
using FilterSet = std::vector<CompiledFilter>;

// Compiles today's selections of one type (kSelPatternExclude or
// kSelNoCompress) in the order of today's lists. A pattern exclusion's
// compiled form is also kept in its Selection's filter until
// releaseFilters. Empty patterns are left out: they would match every path.
FilterSet compileTodaysFilters(Settings& settings, int16_t type);
void releaseFilters(SettingsConfig& config, FilterSet& filters);

// The first filter whose pattern matches somewhere in the path, or null.
const CompiledFilter* firstMatchingFilter(const FilterSet& filters, std::string_view path);

// What the pattern steps need of the catalogue (fs.db); the scan binds these
// to its catalogue functions. Results are 0 or the database's error code.
struct FilterCatalogue {
  // Number of queued files (inodeID 0).
  std::function<int(uint64_t& count)> countQueued;
  // Visits the queued files ordered by dirID, fileID; the visitor returns
  // false to stop.
  std::function<int(const std::function<bool(int64_t fileID, int64_t dirID)>& visit)> forEachQueued;
  // Visits every file version stored compressed (compress != 0), same order.
  std::function<int(const std::function<bool(int64_t fileID, int64_t dirID)>& visit)> forEachCompressed;
  // The full path of a file; non-zero when it cannot be found.
  std::function<int(int64_t dirID, int64_t fileID, std::string& path)> fullPath;
  // Takes a queued file out of the backup (adds its failures to errors); the
  // flush finishes the pending ones.
  std::function<void(const std::string& path, uint64_t& errors)> unselect;
  std::function<void(uint64_t& errors)> flushUnselect;
  // Marks a file to be stored uncompressed.
  std::function<int(int64_t fileID, int64_t dirID)> markUncompressed;
  // Drops a row whose path is gone while it is still queued.
  std::function<int(int64_t dirID, int64_t fileID)> dropQueuedOrphan;
  // Optional: shows a stage text of the session.
  std::function<void(const std::string& stage)> stage;
};

struct FilterCounts {
  uint64_t processed = 0, ok = 0, filteredOut = 0, orphans = 0, duplicates = 0;
};

// Applies today's pattern exclusions to the queued files: 0, or -88 when the
// queued files cannot be read.
[[nodiscard]] int doFilters(Settings& settings, FilterCatalogue& catalogue, uint64_t& errors,
                            FilterCounts* counts = nullptr);

// Applies today's do-not-compress patterns: 0, -89 when the files cannot be
// read, -90 when a file cannot be marked.
[[nodiscard]] int doNoCompress(Settings& settings, FilterCatalogue& catalogue);

}  // namespace vorn
