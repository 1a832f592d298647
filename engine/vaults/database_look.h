// What a database file looks like on disk, to tell without reading it that
// no commit has reached it since it was last looked at.
#pragma once
#include <string>

namespace vorn {

// The file's size, modification and change times and inode, with the change
// counter of its header, which every commit in a rollback journal mode
// raises (a compaction and a write-back from memory included): two equal
// looks of one path mean that its rows are as they were, even for commits
// within one tick of the file clock. Empty, equal to no look, when the file
// cannot be read or a write-ahead log lies beside it (its commits leave the
// file as it was until a checkpoint).
std::string databaseLook(const std::string& path);

}  // namespace vorn
