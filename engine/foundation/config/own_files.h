// Files the engine makes for its own use and removes again: temporary
// copies, downloads, sealed archives, left-overs of an earlier run.
#pragma once
#include <string>

namespace vorn {

// Removes such a file when it is there. One that stays is logged as a
// Warning: it takes room and may be met again, but nothing is lost. Returns
// whether nothing of that name is left.
bool removeOwnFile(const std::string& path);

}  // namespace vorn
