// The local vault's database set aside when a take-over brings another
// computer's catalogue (engine/runs/takeover/retrieve_history.h).
#pragma once
#include <string>

#include "engine/foundation/config/settings.h"

namespace vorn {

// The local vault's database describes blocks of this computer's local vault
// folder, which a catalogue taken from another vault does not name: it is
// kept aside as "<name>.before" in the program folder and removed, so that a
// new one starts. Its handle is closed first. The database is removed only
// once its copy stands: a copy or a removal that fails is logged as an Error
// and the database stays in place. Nothing when there is none, or when the
// history came from the local vault folder (fromSlot 0): then the target's
// own database came with the others.
void setLocalVaultDatabaseAside(SettingsCatalogues& catalogues, const std::string& programFolder, int fromSlot);

}  // namespace vorn
