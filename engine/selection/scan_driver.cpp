/*
 * Queues the regular files that the day's include selections reach, all on the calling thread.
 * doSelections runs cleanUpFSDB, resolves each include, and passes single files and the contents
 * of folders through selectOneFile to the catalogue; the merge comes last, when every selection
 * has been visited. An include that does not resolve adds one error and the others go on.
 */
#include "engine/selection/scan_driver.h"

#include <array>
#include <filesystem>
#include <system_error>

#include "engine/foundation/catalogue/fs_db_merge.h"
#include "engine/foundation/catalogue/fs_db_scan_rows.h"
#include "engine/foundation/config/settings.h"
#include "engine/foundation/time/file_time.h"
#include "engine/selection/path_resolve.h"
#include "engine/selection/selection_list.h"
#include "platform/files.h"

namespace vorn {

namespace {

void selectOneFile(Settings& s, const std::string& path, int64_t vssID, uint64_t& errors, int64_t scanTime) {
  const platform::FileInfo info = platform::statPath(path);
  if (!info.isRegular) return;
  // The slash stays with the folder: "/etc/hosts" gives "/etc/" and "hosts". Without a slash, npos
  // + 1 wraps to 0, so the folder is empty and the name is the whole path.
  const size_t cut = path.find_last_of('/');
  selectFileInFSDB(s, path, path.substr(0, cut + 1), path.substr(cut + 1), vssID, errors, s.compression, &info,
                   scanTime, false);
}

}  // namespace

// Interim scan: walks today's includes on the calling thread, without links
// or exclusions, and merges.
void doSelections(Settings& s, int /*dryRun*/) {
  cleanUpFSDB(s);
  // Taken once, so that all rows of this scan carry the same time.
  const int64_t scanTime = toLocalFileTime(fileTimeNowUtc());
  std::array<int, kSelectionDays> slots{};
  const int count = getTodaysSelectionDays(s, false, slots);
  uint64_t errors = 0, files = 0;
  for (int i = 0; i < count; ++i) {
    for (size_t n = 0, end = selectionCount(s, slots[i]); n < end; ++n) {
      Selection sel;
      if (!selectionAt(s, slots[i], n, sel) || sel.type != kSelInclude) continue;
      std::string resolved;
      bool imaging = false;
      if (resolveSelectionPath(s, resolved, sel.path, true, imaging) != kResolveOk) {
        ++errors;
        continue;
      }
      std::error_code ec;
      if (!std::filesystem::is_directory(resolved, ec)) {
        selectOneFile(s, resolved, sel.vssID, errors, scanTime);
        continue;
      }
      for (auto it = std::filesystem::recursive_directory_iterator(
               resolved, std::filesystem::directory_options::skip_permission_denied, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // This test has to precede is_regular_file, which follows links and would accept a link to
        // a file.
        if (it->is_symlink(ec)) continue;
        if (it->is_regular_file(ec)) {
          selectOneFile(s, it->path().string(), sel.vssID, errors, scanTime);
          ++files;
        }
      }
    }
  }
  selectFileInFSDB(s, "", "", "", 0, errors, s.compression, nullptr, scanTime, true);
  mergeFileSelectionsInFSDB(s, errors, files);
}

}  // namespace vorn
