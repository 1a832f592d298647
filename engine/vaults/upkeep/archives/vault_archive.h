// The archives every vault keeps beside the block objects, so that this
// computer's backups can be restored from another installation: the key
// chain, the settings and selections, the catalogue and status databases,
// the vault databases and the session logs. Each lies in this computer's
// folder of its kind (remotePaths); the settings and meta sets are also kept
// in one of 31 day folders ("01" to "31", the day of the month), so a set of
// the same day of the previous month is overwritten.
//
//   keys         <name>.rkey for every <name>.key of the program folder
//   logs         every non-empty file of the logs folder; "sync.html" (the
//                session log, remote vaults only)
//   meta, meta/DD  "fs.rdb", "status.db", the vault databases
//                "vault<slot><method>.db"; "logo.jpg" and "helpurl.txt"
//                (the local vault keeps these two in meta/DD only)
//   settings, settings/DD  <base>.sel, <base>.ini, <base>.rkey; before a
//                selections file exists <base>.installed_YYYY-MM-DD.ini and
//                .rkey instead
//
// A key chain never leaves the program folder as stored: every .rkey is the
// key chain encrypted with the account key (base name and account), which
// every computer of the account can derive; fs.rdb is fs.db encrypted the
// same way. status.db, the vault databases, the INI and selections files and
// the logs go as they are: they hold no secret, and another installation
// reads the databases under these names as they are.
//
// Archives go to slot 0 while the run uses the local vault and to every
// remote slot with its backup flag (rflags bit 0) whose method stores data;
// the vault database copies only for the slots in use. An object is stored
// again when its local content changed, whatever its size. The walks stop
// when the run is stopped. Each returns 0, or platform::Result::Failed when a
// step failed (each failure is logged where it happened); failedSteps, when
// given, receives the number of steps that failed.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "engine/foundation/config/settings.h"

namespace vorn {

[[nodiscard]] int archive_keys(Settings& settings, int* failedSteps = nullptr);
// With checkUpgrade the software upgrade check runs first. A vault's log
// that the logs folder no longer holds is deleted from it, but only after a
// complete walk of a logs folder that still holds files: a walk that failed,
// stopped or found nothing deletes nothing.
[[nodiscard]] int archive_logs(Settings& settings, bool checkUpgrade, int* failedSteps = nullptr);
// full and not final: the catalogues are compacted first, and fs.rdb and the
// vault databases go with status.db and the meta files.
[[nodiscard]] int archive_meta(Settings& settings, bool final, bool full, int* failedSteps = nullptr);
[[nodiscard]] int archive_settings(Settings& settings, int* failedSteps = nullptr);

// The day folders "01" to "31" from today's back through the month before:
// the order in which the dated copies of a set were written, newest first.
std::vector<std::string> archiveDayFoldersNewestFirst();

// The newest copy of an archived object that can be used. folder is a folder
// of the slot as the vault operations name it (meta or settings of some
// computer), whose day folders hold the dated copies. Its own copy is
// fetched into localPath first, then each day folder's (newest first) that
// lists the name, until one passes check (0: usable; else its failure).
// rc is 0 with object naming the copy taken; else the failure of the
// folder's own copy (downloaded tells whether it arrived and failed check,
// or did not arrive), and localPath holds nothing of a later copy.
struct ArchivedCopy {
  int rc = 0;
  bool downloaded = false;
  std::string object;
};
ArchivedCopy fetchNewestUsableCopy(Settings& settings, int slot, const std::string& folder, const std::string& name,
                                   const std::string& localPath, const std::string& displayName,
                                   const std::function<int()>& check);

}  // namespace vorn
