// status.db: the sessions of the engine and their progress. Always on disk;
// the scheduling service reads it at the same time through its own
// connection.
#pragma once
#include <string>

#include "engine/foundation/config/db_handle.h"

namespace vorn {

// Opens (creating or upgrading) status.db at path into h: 0, or the SQLite
// code of the failed open or required step (the handle is then closed).
[[nodiscard]] int openStatusDB(const std::string& path, DBHandle& h);
// The 18 session indexes; the last statement's result.
[[nodiscard]] int createStatusIndexes(DBHandle& h);

}  // namespace vorn
