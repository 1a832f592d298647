// What a restore gives back of the mode bits, owner and group that the
// catalogue keeps for a file, link or folder (fs_db_permission.h).
//
// The mode always; the owner and group only when the restore runs as root,
// as only root may give a file away; the setuid and setgid bits only
// together with the owner and group they were set for (never on a file the
// restoring user owns in their place). A value that records nothing (the
// rows of older catalogues) gives nothing: such a file keeps the mode it
// was written with (0600), a folder the mode it was made with (0755).
//
// A file gets them on its descriptor before it takes its target's place
// (the owner first: a change of owner clears setuid and setgid), a link
// its owner and group once made (no mode: a link has none), a folder both
// once everything below it is restored, so that a folder without write
// permission does not stop its own restore.
#pragma once
#include <cstdint>
#include <string>

#include "platform/fs/file_owner.h"
#include "platform/fs/file_restore.h"

namespace vorn {

platform::FileOwnership ownershipToRestore(int64_t permission, bool asRoot);

// Gives the pending file its owner and group, then its mode (without
// setuid and setgid when the owner could not be given). 0, or the first
// Windows error.
[[nodiscard]] uint32_t setPendingFileOwnership(platform::PendingFile& file, const platform::FileOwnership& ownership);

}  // namespace vorn
