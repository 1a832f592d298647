// The "-sel" check: after the scan, every file the catalogue holds is tested
// for whether the engine's account may read it for the backup, with the
// progress in status.db (Permissions rows).
#pragma once
#include <cstdint>

namespace vorn {

struct Settings;

// What the check found: the files that exist and their size by the
// catalogue, readable or not.
struct SelectionCheckTotals {
  uint64_t files = 0, bytes = 0;
};

// Checks each file that the scan before it selected (the SelectedFiles that
// keepSelectedFilesFSDB left) once, by its newest version in fs.db; files
// that only the catalogue's history holds are not counted. On Linux "may read"
// is the kernel's access check for the engine's effective ids on the path
// from the catalogue; with INI archive set, write access is asked too, since
// the archive attribute would be reset after the backup (Linux files have no
// such attribute: the write check stands for it). A file that no longer
// exists counts neither way and lowers the total. The number of unreadable
// files when not 0; else -6 when one of its statements could not be
// prepared; else 0. totals, when given, receives what was found.
[[nodiscard]] int checkSelectedFiles(Settings& s, SelectionCheckTotals* totals = nullptr);

}  // namespace vorn
