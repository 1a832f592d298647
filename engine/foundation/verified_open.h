// Opening the catalogues that a run relies on: fs.db and the vault databases.
// These are the openings that check a catalogue before use and rebuild it
// from its own content when it cannot be read; until that check exists they
// open the database as it is.
#pragma once
#include <string>

#include "engine/foundation/db_handle.h"

namespace vorn {

// openFSDB / openVaultDB (journalType is INI dbjournal, onDisk INI
// conservememory): 0, or the result of the open.
int openFSDBVerified(const std::string& path, DBHandle& h, int journalType, bool onDisk);
int openVaultDBVerified(const std::string& path, DBHandle& h, int journalType, bool onDisk);

}  // namespace vorn
