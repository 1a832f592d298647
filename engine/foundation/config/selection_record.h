// The selection records held by the settings record. The selection model
// (engine/selection) fills and reads them.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/time/selection_days.h"

namespace vorn {

struct Regex;  // a compiled filter pattern (engine/selection/regex)

enum SelectionType : int16_t {
  kSelNone = 0,
  kSelComment = 1,
  kSelInclude = 2,
  kSelExclude = 3,
  kSelPatternExclude = 4,
  kSelLegacyInclude = 5,
  kSelSqlInclude = 6,
  kSelSqlExclude = 7,
  kSelNoCompress = 8,
};

struct Selection {
  int16_t type = kSelNone;
  std::string path;
  std::string origin;
  int32_t recursive = 0;
  int64_t vssID = 0;
  std::shared_ptr<Regex> filter;  // compiled while the filters run
  // The text of the line this entry was made from, when one line may stand
  // for several entries or for none of its own form (a drive-less path
  // spread over the local disks, a legacy folder pattern, a token such as
  // $SYSTEMSTATE): writing the selections back writes this line once in
  // place of its entries. Empty for entries that are their own line. An
  // entry changed on its own must drop it.
  std::string source;
};

// Grown only through growSelections (engine/selection/model/selection_list.h),
// under the selections lock.
using SelectionList = std::vector<Selection>;

using SelectionLists = std::array<SelectionList, kSelectionDays>;

}  // namespace vorn
