/*
 * Tests the catalogue's files against the patterns selected for today: doFilters unselects queued
 * files that match an exclusion, doNoCompress marks matching files as uncompressed. Both compile
 * their patterns first, walk the files through a callback that builds each full path, and release
 * the patterns at the end. For exclusions the compiled expression is also stored in the selection
 * itself, so releaseFilters has to follow the compile to clear it. A stop request ends either walk
 * early, by a callback that returns false.
 */
#include "engine/selection/model/filters.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>

#include "engine/foundation/config/stop_request.h"
#include "engine/foundation/log/logger.h"
#include "engine/selection/model/selection_list.h"

namespace vorn {

namespace {

constexpr uint64_t kProgressEvery = 19997;
constexpr const char* kCountQueuedSQL = "SELECT COUNT(fileID) FROM Files WHERE inodeID=0;";

void showProgress(Settings& s, FilterCatalogue& cat, uint64_t ordinal, uint64_t queued, size_t filterCount) {
  // Reports at multiples of 19997, and not at all for 19997 queued files or fewer. With 50000
  // queued there are two reports, at 19997 (39.99%) and 39994 (79.99%).
  if (queued < kProgressEvery + 1 || ordinal % kProgressEvery != 0) return;
  // The cap keeps the figure below 100 even if the walk yields more rows than were counted.
  double percent = std::min(99.99, 100.0 * static_cast<double>(ordinal) / static_cast<double>(queued));
  char stage[160];
  std::snprintf(stage, sizeof stage, "scanning - applying %llu filters to %llu selected files (%.2f%%)",
                static_cast<unsigned long long>(filterCount), static_cast<unsigned long long>(queued), percent);
  logMessage(nullptr, kLogDebug, "%s", stage);
  if (cat.stage) cat.stage(stage);
  (void)s;
}

// The state of one walk. A visited file ends in exactly one of ok, filteredOut, orphans or
// duplicates, so these four add up to processed. The error counter belongs to the caller.
struct FilterPass {
  Settings& s;
  FilterCatalogue& cat;
  const FilterSet& filters;
  uint64_t& errors;
  uint64_t queued = 0;
  FilterCounts counts;
  int64_t lastFileID = -1, lastDirID = -1;
  std::string lastPath;

  FilterPass(Settings& settings, FilterCatalogue& catalogue, const FilterSet& set, uint64_t& errorCounter)
      : s(settings), cat(catalogue), filters(set), errors(errorCounter) {}

  bool visit(int64_t fileID, int64_t dirID) {
    // Checked before the file is counted, so that processed holds no file without an outcome.
    if (stopRequested(s)) return false;
    uint64_t ordinal = ++counts.processed;
    showProgress(s, cat, ordinal, queued, filters.size());
    // Compares with the previous row alone, so a repeated pair is noticed only when its rows
    // follow each other. lastPath serves the log line and is empty if the previous row was an
    // orphan.
    if (fileID == lastFileID && dirID == lastDirID) {
      logMessage(nullptr, kLogDebug, "SKIPPING-DUPE[%llu] [%s] on fileID[%lld] dirID[%lld]",
                 static_cast<unsigned long long>(ordinal), lastPath.c_str(), static_cast<long long>(fileID),
                 static_cast<long long>(dirID));
      ++counts.duplicates;
      return true;
    }
    lastFileID = fileID;
    lastDirID = dirID;
    std::string path;
    int rc = cat.fullPath(dirID, fileID, path);
    if (rc != 0 || path.empty()) {
      logMessage(nullptr, kLogDebug, "FILTER-SUSPICIOUS[%llu] [%llu] dirID[%lld] fileID[%lld]",
                 static_cast<unsigned long long>(ordinal), static_cast<unsigned long long>(rc),
                 static_cast<long long>(dirID), static_cast<long long>(fileID));
      // A file without a path can't be matched; it is counted and the walk goes on, since one bad
      // row should not end the pass.
      ++counts.orphans;
      lastPath.clear();
      return true;
    }
    lastPath = path;
    if (firstMatchingFilter(filters, path)) {
      cat.unselect(path, errors);
      ++counts.filteredOut;
    } else {
      ++counts.ok;
    }
    return true;
  }
};

// Turns the catalogue's code into the fixed result -88; the original code appears just in the log.
int filterReadFailed(int rc) {
  logMessage(nullptr, kLogFatal, "Internal error (SQL %d %d) encountered in fs.db when filtering files", rc, -88);
  return -88;
}

}  // namespace

// The filters come out in the order of today's slots and, within a slot, of its list, which
// decides which match firstMatchingFilter reports.
FilterSet compileTodaysFilters(Settings& settings, int16_t type) {
  std::array<int, kSelectionDays> slots{};
  int count = getTodaysSelectionDays(settings.config, settings.run, false, slots);
  FilterSet filters;
  std::lock_guard<std::mutex> g(selectionsLock());
  for (int k = 0; k < count; ++k) {
    int day = slots[static_cast<size_t>(k)];
    auto& list = settings.config.selections[static_cast<size_t>(day)];
    for (size_t i = 0; i < list.size(); ++i) {
      Selection& sel = list[i];
      if (sel.type != type) continue;
      if (sel.path.empty()) {
        logMessage(nullptr, kLogDebug, "FILTER skipped, empty pattern from [%s]", sel.origin.c_str());
        continue;
      }
      if (type == kSelPatternExclude) logMessage(nullptr, kLogDebug, "FILTER compile [%s]", sel.path.c_str());
      // The day and index are kept so that releaseFilters can find the selection again.
      CompiledFilter f{day, i, sel.path, sel.origin, compileFilterPattern(sel.path)};
      // Must come before the move below, which empties f.
      if (type == kSelPatternExclude) sel.filter = f.regex;
      filters.push_back(std::move(f));
    }
  }
  return filters;
}

void releaseFilters(SettingsConfig& config, FilterSet& filters) {
  std::lock_guard<std::mutex> g(selectionsLock());
  for (const auto& f : filters) {
    auto& list = config.selections[static_cast<size_t>(f.day)];
    // The lock is not held between compile and release, so the list may have become shorter; an
    // index past its end is skipped.
    if (f.index < list.size()) list[f.index].filter.reset();
  }
  filters.clear();
}

// The result points into the filter set and is invalid once releaseFilters has cleared it.
const CompiledFilter* firstMatchingFilter(const FilterSet& filters, std::string_view path) {
  for (const auto& f : filters)
    if (trex_match(*f.regex, path)) return &f;
  return nullptr;
}

// Returns 0, or -88 when the queue can't be counted or read. Without patterns for today it returns
// at once and leaves counts unwritten.
int doFilters(Settings& settings, FilterCatalogue& catalogue, uint64_t& errors, FilterCounts* counts) {
  FilterSet filters = compileTodaysFilters(settings, kSelPatternExclude);
  if (filters.empty()) return 0;
  FilterPass pass(settings, catalogue, filters, errors);
  int result = 0;
  // Queued files that cannot be counted cannot be filtered either: that is a
  // failure, not a step with nothing to do.
  if (int rc = catalogue.countQueued(pass.queued); rc != 0) {
    pass.queued = 0;
    result = filterReadFailed(rc);
  } else {
    logMessage(nullptr, kLogDebug, "NEED TO PROCESS [%llu] [%s]", static_cast<unsigned long long>(pass.queued),
               kCountQueuedSQL);
  }
  if (pass.queued > 0) {
    int rc = catalogue.forEachQueued([&](int64_t fileID, int64_t dirID) { return pass.visit(fileID, dirID); });
    if (rc != 0) result = filterReadFailed(rc);
    // Also runs after a failed or stopped walk, so that files unselected up to then are not left
    // pending.
    if (pass.counts.filteredOut > 0) catalogue.flushUnselect(errors);
    const FilterCounts& c = pass.counts;
    logMessage(nullptr, kLogDebug,
               "returning from doFilters(), processed: %llu (total) == %llu (OK) + %llu (filtered out) + %llu "
               "(orphans) + %llu (duplicates)",
               static_cast<unsigned long long>(c.processed), static_cast<unsigned long long>(c.ok),
               static_cast<unsigned long long>(c.filteredOut), static_cast<unsigned long long>(c.orphans),
               static_cast<unsigned long long>(c.duplicates));
  }
  // Reached on failures as well, so that no selection keeps its compiled expression.
  releaseFilters(settings.config, filters);
  if (counts) *counts = pass.counts;
  return result;
}

int doNoCompress(Settings& settings, FilterCatalogue& catalogue) {
  FilterSet patterns = compileTodaysFilters(settings, kSelNoCompress);
  if (patterns.empty()) return 0;
  int result = 0;
  int rc = catalogue.forEachCompressed([&](int64_t fileID, int64_t dirID) {
    if (stopRequested(settings)) return false;
    std::string path;
    if (catalogue.fullPath(dirID, fileID, path) != 0) {
      // Unlike doFilters, which just counts such a file, this pass drops it from the queue and
      // goes on.
      catalogue.dropQueuedOrphan(dirID, fileID);
      return true;
    }
    if (!firstMatchingFilter(patterns, path)) return true;
    int mark = catalogue.markUncompressed(fileID, dirID);
    if (mark == 0) return true;
    logMessage(nullptr, kLogFatal, "Internal error (SQL %d %d) encountered in fs.db when scanning files", mark, -90);
    result = -90;
    return false;
  });
  // The test of result keeps a failed mark at -90 and logged once, should the walk that it ended
  // also return an error.
  if (rc != 0 && result == 0) {
    logMessage(nullptr, kLogFatal, "Internal error (SQL %d %d) encountered in fs.db when scanning files", rc, -89);
    result = -89;
  }
  releaseFilters(settings.config, patterns);
  return result;
}

}  // namespace vorn
