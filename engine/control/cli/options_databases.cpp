// The database tools of the command line: the SQL shell on a database file
// and the rebuild of every catalogue.
#include <cstdio>

#include "engine/control/run/interrupts.h"
#include "engine/control/cli/options_quiet.h"
#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/rebuild/db_reform.h"
#include "engine/foundation/config/settings_life.h"
#include "engine/foundation/setup/free_ini.h"
#include "engine/foundation/config/vault_slot_rule.h"
#include "engine/foundation/catalogue/sqlshell/sql_shell.h"
#include "engine/foundation/catalogue/vault_db.h"
#include "engine/vaults/slots/vault_slots.h"
#include "platform/fs/files.h"
#include "platform/process/program.h"

namespace vorn {

namespace {

std::string databasePath(const DBHandle& h, const Settings& s, const std::string& fileName) {
  return h.path.empty() ? platform::joinPath(s.config.path, fileName) : h.path;
}

// Closes the handle (an in-memory copy is written back first) and rebuilds
// its file; the rebuild's result.
int closeAndReform(DBHandle& h, const std::string& path, int (*reform)(const std::string&)) {
  (void)closeDB(h);  // a failed write-back is an Error there; the rebuild takes the file as it is
  return reform(path);
}

}  // namespace

// -db database
int option_db(Settings& s, const std::vector<std::string>& args) {
  const std::string program = platform::programPath();
  const std::string database = args[1];
  // Every database of the run is closed first: an in-memory catalogue
  // written back at the end would undo what was changed in the shell.
  freeINI(s);
  // A stop request interrupts the running statement and ends the input; the
  // engine then ends with the stop's own result. Emptying the record cleared
  // the cancel flag, so a request that came before is raised on it again.
  reapplyInterrupts(s.run);
  return sqlShellMain({program, database}, &s.run.cancelFlag);
}

// -reform: fs.db, status.db, the local vault's database (vault0000.db) and
// that of every active remote vault, each rebuilt with its own schema. Any
// rebuild that fails makes the result.
int option_reform(Settings& s, const std::vector<std::string>&) {
  int failed = 0;
  auto note = [&failed](int rc) {
    if (rc != kReformDone) failed = rc;
  };
  note(closeAndReform(s.catalogues.fsDB, databasePath(s.catalogues.fsDB, s, "fs.db"),
                      [](const std::string& p) { return reformFSDB(p, true, false); }));
  note(closeAndReform(s.catalogues.statusDB, databasePath(s.catalogues.statusDB, s, "status.db"),
                      [](const std::string& p) { return reformStatusDB(p, true); }));
  for (int slot = 0; slot < kVaultSlots; ++slot) {
    const size_t i = static_cast<size_t>(slot);
    if (!slotInUse(s, slot) || (slot != 0 && (s.config.rflags[i] & kVaultFlagBackup) == 0)) continue;
    const std::string file = vaultDBFileName(static_cast<unsigned>(slot), s.config.rmethod[i]);
    note(closeAndReform(s.catalogues.vaultDB[i], databasePath(s.catalogues.vaultDB[i], s, file),
                        [](const std::string& p) { return reformVaultDB(p, true); }));
  }
  return failed != 0 ? failed : kResultUnchanged;
}

}  // namespace vorn
