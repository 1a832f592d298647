// The facts of a stat record as the platform layer hands them out: one
// conversion for lstat, stat and fstat alike. Used inside platform/ only.
#pragma once
#include <sys/stat.h>

#include "platform/fs/files.h"

namespace platform {

[[nodiscard]] FileInfo infoFromStat(const struct stat& st);

}  // namespace platform
