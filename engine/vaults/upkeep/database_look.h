// What a database file looks like on disk, to tell without reading it that
// no commit has reached it since it was last looked at.
#pragma once
#include <string>

#include "engine/foundation/catalogue/database.h"

namespace vorn {

// The file's size, modification and change times and inode, with the change
// counter of its header, which every commit in a rollback journal mode
// raises (a compaction and a write-back from memory included): two equal
// looks of one path mean that its rows are as they were, even for commits
// within one tick of the file clock. Empty, equal to no look, when the file
// cannot be read or a write-ahead log lies beside it (its commits leave the
// file as it was until a checkpoint).
// Only for a file no connection of this process has open: closing a
// descriptor of the file drops every lock the process holds on it.
std::string databaseLook(const std::string& path);
// The look of the database open on disk on the connection, its header read
// through the connection's own file (no descriptor opened beside it). Empty
// for a closed connection or a copy held in memory.
std::string databaseLook(DBHandle& h);

}  // namespace vorn
