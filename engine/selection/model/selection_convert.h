// Conversion of selection texts (lines of the selections file, registry and
// automatic exclusions, link targets, writer files) into Selection records.
//
// Operators: '+' include, '-' exclude, '%' do not compress, '&' kept as an
// entry of type 0 that nothing acts on (only the service's reader passes
// it); any other operator is accepted and adds nothing. A text given twice
// to one day list is added once: paths compare in their normal form (one
// separator in a row, none at the end), tokens without regard to case,
// patterns exactly. Forms of the text:
//   /path            a native path, stored as given
//   /path /s         the same with its subfolders (blank or tab, then /s)
//   \path            a drive-less path: one per local disk (see below)
//   <pattern>        with '-' a pattern exclusion (no quotes inside), with
//                    '%' a do-not-compress pattern (the brackets dropped,
//                    quotes and all kept); '%' text without brackets is a
//                    pattern as written
//   "path"           the legacy quoted form: the path between the quotes,
//                    with subfolders, keeping the line's operator
//   /a/<re>/b        the legacy folder-pattern form: expanded now into one
//                    selection per matching entry, keeping the line's operator
//   %VAR%...         kept as written; expanded when the path is resolved
//   $VSS:\Writer     a snapshot writer's components
//   $SYSTEMSTATE, $WDI, $SQL...   special tokens (below)
//
// What the Windows-only tokens mean here:
//   - "every fixed and removable drive" (a path beginning with one
//     backslash): the root file system and every other mounted local disk
//     file system (platform/fs/mounts.h: ext4, xfs, btrfs, vfat, ...; network,
//     optical, pseudo and memory file systems excluded). The backslashes of
//     such a text become slashes: "\Data" names /Data, /srv/Data, ...
//     When the mount table cannot be read, only the root file system.
//   - $SYSTEMSTATE: this system is treated as a current server version, so the
//     token becomes the writer selection "$VSS:\System Writer" (with the
//     substitution warning); its files come from the snapshot provider's writer
//     inventory, and with no such writer the scan reports it.
//   - $WDI: an include is kept as the imaging token; it resolves to the
//     images folder under INI WDIdest (scan/path_resolve.h).
//   - $SQL legacy selections: kept as written (types 6 and 7) unless a writer
//     named SqlServerWriter was found and INI vss is on; then a database
//     becomes its data file (found through the SQL Server lookup) and a
//     whole server the writer selection "$VSS:\SqlServerWriter".
//   - Drive paths ("C:\...") and share paths ("\\server\share") have no
//     native meaning and are stored as written; resolving them fails with the
//     "no matching folder/file/share" error.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/foundation/config/settings.h"

namespace vorn {

// The primary data file of a SQL Server database is found through the run's
// finder (run.sinks.sqlDatabaseFile), which the SQL Server sources
// install; without it no legacy SQL selection converts to a file.

// Converts one text (several may be given, separated by NUL characters) into
// the day slot; returns the number of additions that failed.
[[nodiscard]] int addSelectionString(SettingsConfig& config, RunState& run, int day, char op, long line,
                                     std::string_view text, const std::string& origin, int64_t vssID);

// Converts one string. 1 when added, ignored or a duplicate (duplicate set
// to 1 then), 0 when a record could not be made.
[[nodiscard]] int addSelection(SettingsConfig& config, RunState& run, int day, char op, std::string_view text,
                               const std::string& origin, int recursive, int64_t vssID, int& duplicate);

// The legacy folder-pattern form; also stores a legacy text without '<'.
// 1, or 0 when the text is malformed or a record could not be made.
[[nodiscard]] int addLegacy2Selections(SettingsConfig& config, RunState& run, int day, char op, std::string_view text,
                                       const std::string& origin, int recursive, int64_t vssID);

// The registry's FilesNotToBackup values and the automatic exclusions of the
// program's own folders; returns the number of additions that failed.
[[nodiscard]] int readRegistrySelectionExclusions(SettingsConfig& config, RunState& run, int day);

// The registry key whose values name files that no backup takes.
extern const char* const kFilesNotToBackupKey;

}  // namespace vorn
