// Emptying the day folders ("01" to "31") that the archives keep below one of
// this computer's vault folders (vault_archive.h), in every vault in use.
#pragma once
#include "engine/foundation/config/settings.h"

namespace vorn {

constexpr int kFlushBadFolder = -3;

// Deletes every object of the numbered sub-folders (a name whose leading
// decimal number is 1 to 31) of the remotePaths folder of the index (1 logs
// to 7 keys): in the local vault folder while the run uses it, and in every
// remote slot of `rindices`. A failed deletion is logged and the next one
// tried. kFlushBadFolder for an index outside 1 to 7 (nothing done); else the
// result of listing the local vault's folder (0 when the local vault is not
// in use).
[[nodiscard]] int flushVaultFolder(Settings& settings, int folderIndex);

}  // namespace vorn
