// The pattern steps' view of fs.db (model/filters.h FilterCatalogue), bound
// to the settings record's catalogue. Every value reaches SQL bound.
#pragma once
#include "engine/foundation/config/settings.h"
#include "engine/selection/model/filters.h"

namespace vorn {

FilterCatalogue fsdbFilterCatalogue(Settings& s);

}  // namespace vorn
