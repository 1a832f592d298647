// Emptying the settings record at the end of a run.
#pragma once
#include "engine/foundation/config/settings.h"

namespace vorn {

// Closes every database, clears the selection lists and resets the record.
// A record that holds open databases must go through freeINI before it is
// filled again.
void freeINI(Settings& s);

}  // namespace vorn
