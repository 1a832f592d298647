// The snapshots this installation's processes made and have not deleted yet,
// kept beside the program ("<program folder>/<base>.snapshots"). An entry is
// written and flushed before its snapshot is made and dropped once the
// snapshot is deleted; a process killed in between (the service's watchdog
// kills with SIGKILL) leaves its entry, and the next snapshot sequence of the
// installation deletes the snapshots whose maker is gone. Only snapshots of
// this record are ever deleted that way: never another installation's, and
// never one whose maker still runs.
//
// An entry: the maker's pid, its start time (processes.h; with the pid it
// names one process for good), the snapshot's folder, then a NUL. An entry
// cut short by a crash has no NUL and is passed over.
#pragma once
#include <string>

namespace platform {

// Adds this process's snapshot folder to the record. False when the record
// cannot be written: the snapshot must not be made then, since nothing
// would lead to it after a kill.
[[nodiscard]] bool recordSnapshot(const std::string& folder);

// Drops this process's entry for the folder (its snapshot is deleted).
void forgetSnapshot(const std::string& folder);

// Deletes, with remove, the snapshots whose maker is gone, and drops their
// entries; remove says whether the folder is gone afterwards. A folder that
// is not there any more (the kill came before the snapshot was made) only
// loses its entry; one that is no snapshot of ours (not named as the
// providers name them) is left alone; an entry whose snapshot could not be
// deleted stays for the next time.
void removeOrphanedSnapshots(bool (*remove)(const std::string& folder));

}  // namespace platform
