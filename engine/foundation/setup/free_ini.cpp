// Emptying the record at the end of a run. Kept apart from the rest of the
// life cycle because it reaches into the database layer and the logger.
#include "engine/foundation/setup/free_ini.h"

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/settings_life.h"

namespace vorn {

void freeINI(Settings& s) {
  closeAllDBs(s.catalogues);
  for (auto& list : s.config.selections) list.clear();
  // The logger must not point into a record that is about to be reset.
  setSessionLogPath("");
  setDebugLogging(0);
  setFatalFlagTarget(nullptr);
  resetSettings(s);
}

}  // namespace vorn
