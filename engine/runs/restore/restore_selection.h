// The selections of a restore run made ready for matching, and matched
// against catalogue paths; the selections file is read here too
// (loadRestoreSelections, restore_run.h). Internal to the restore run.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "engine/foundation/config/settings.h"
#include "engine/runs/restore/restore_run.h"

namespace vorn {

// A selection ready for matching: folders end in '/'.
struct PreparedSelection {
  std::string path;
  bool withSubfolders = false;
  bool namesFile = false;
};

// A selection of a folder ends in '/'; one that names a file is marked.
PreparedSelection prepareSelection(Settings& s, const RestoreSelection& sel, size_t index);

// Does one of the selections take the catalogue path? Linux names compare
// exactly: a selection never matches a path that differs from it only in
// case.
bool matchesAny(const std::string& path, const std::vector<PreparedSelection>& selections);

}  // namespace vorn
