// Emptying the record at the end of a run. Kept apart from the rest of the
// life cycle because it reaches into the database layer.
#include "engine/foundation/settings_life.h"

namespace vorn {

void freeINI(Settings& s) {
  closeAllDBs(s);
  for (auto& list : s.selections) list.clear();
  resetSettings(s);
}

}  // namespace vorn
