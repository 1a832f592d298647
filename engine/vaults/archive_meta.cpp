// archive_meta: the catalogue (as fs.rdb, encrypted with the account key),
// status.db, the vault databases and the program's logo and help link in
// the meta folder and today's day folder of each vault.
#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/vault_db.h"
#include "engine/foundation/config/vault_slot_rule.h"
#include "engine/foundation/log/logger.h"
#include "engine/vaults/archive_places.h"
#include "engine/vaults/housekeeping_sink.h"
#include "engine/vaults/vault_archive.h"
#include "engine/vaults/vault_slots.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace vorn {

namespace {

// The vault databases that travel with the catalogue: those of the slots the
// run uses.
std::vector<int> catalogueSlots(const Settings& settings) {
  std::vector<int> slots;
  for (int slot = 0; slot < kVaultSlots; ++slot)
    if (vault_slot_in_use(settings, slot)) slots.push_back(slot);
  return slots;
}

// The path in the database handle wins. Only a handle without one falls back to the name built
// from the slot number and its rmethod entry, in the program folder.
std::string vaultDBFile(const Settings& settings, int slot) {
  const DBHandle& h = settings.vaultDB[static_cast<size_t>(slot)];
  if (!h.path.empty()) return h.path;
  return platform::joinPath(settings.path, vaultDBFileName(static_cast<unsigned>(slot),
                                                           settings.rmethod[static_cast<size_t>(slot)]));
}

std::string fileNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Saves the database before and after VACUUM, since VACUUM rewrites it. The SQLite code is only
// logged: a failed VACUUM neither stops the archive nor counts as a failure. A closed handle is
// skipped without a log line.
void compact(DBHandle& h, const std::string& name) {
  if (h.mode == kDBClosed) return;
  saveMemoryDB(h);
  const int rc = execSQLRetryQuiet(h, "VACUUM;");
  if (name == "fs.db")
    logMessage(nullptr, kLogDebug, "ARCHIVE-META Vacuum fs.db returned sqlite3 code %d", rc);
  else
    logMessage(nullptr, kLogDebug, "ARCHIVE-META Vacuum %s returned sqlite3 code %d", name.c_str(), rc);
  saveMemoryDB(h);
  housekeepingTouch();
}

// Kept apart from 0 and from the other codes so that archive_meta can skip the store without
// counting a failure.
constexpr int kNoCatalogue = -1;

// fs.db encrypted into <program folder>/fs.rdb: 0, kNoCatalogue when there is
// no fs.db to archive, or the failure (logged).
int sealCatalogue(Settings& settings, const std::string& sealed) {
  // A sealed copy left from an earlier run goes first, so that a failure below cannot leave an old
  // catalogue to be stored as today's.
  platform::removeFile(sealed);
  saveMemoryDB(settings.fsDB);
  const std::string fsdb =
      settings.fsDB.path.empty() ? platform::joinPath(settings.path, "fs.db") : settings.fsDB.path;
  if (!platform::statFollowingLinks(fsdb).isRegular) return kNoCatalogue;
  const int rc = housekeepingEncrypt(settings, fsdb, sealed, 5);
  if (rc != 0) {
    // Whatever a failed encryption wrote must not stay behind under the name of a finished
    // catalogue.
    platform::removeFile(sealed);
    logMessage(nullptr, kLogFatal, "Unable to encrypt fs.db, please contact technical support [MSDN code %d]",
               static_cast<int>(platform::getLastError()));
  }
  return rc;
}

// Stores into the day folder, then into the meta folder itself (empty day). The second store is
// tried even when the first failed, so the result is 0, 1 or 2 failures.
int storeTwice(Settings& settings, int slot, const std::string& day, const std::string& local,
               const std::string& name) {
  int failures = storeArchive(settings, slot, kRpMeta, day, local, name, name) != 0 ? 1 : 0;
  failures += storeArchive(settings, slot, kRpMeta, {}, local, name, name) != 0 ? 1 : 0;
  return failures;
}

// logo.jpg and helpurl.txt, where the program folder has them.
int storeBranding(Settings& settings, int slot, const std::string& day) {
  int failures = 0;
  for (const auto& [suffix, name] : {std::pair{".jpg", "logo.jpg"}, std::pair{".hlp", "helpurl.txt"}}) {
    const std::string local = platform::joinPath(settings.path, settings.baseName + suffix);
    if (!platform::statFollowingLinks(local).isRegular) continue;
    saveMemoryDB(settings.statusDB);
    // Slot 0 gets the branding files in its day folder only, the other slots in both places.
    if (slot == 0)
      failures += storeArchive(settings, slot, kRpMeta, day, local, name, name) != 0 ? 1 : 0;
    else
      failures += storeTwice(settings, slot, day, local, name);
  }
  return failures;
}

// Each vault receives the databases of every slot in use, not just its own. With two archive slots
// and three slots in use, archive_meta makes 2 x 3 x 2 = 12 stores here.
int storeVaultDatabases(Settings& settings, int slot, const std::string& day) {
  int failures = 0;
  for (int v : catalogueSlots(settings)) {
    saveMemoryDB(settings.vaultDB[static_cast<size_t>(v)]);
    const std::string file = vaultDBFile(settings, v);
    failures += storeTwice(settings, slot, day, file, fileNameOf(file));
  }
  return failures;
}

}  // namespace

// Returns the number of failed steps, 0 when everything was stored. The catalogue and the vault
// databases go along only on a full run that is not the final one; status.db and the branding go
// each time. Compaction comes before the check for archive slots, so it happens even when there is
// no vault to store to.
int archive_meta(Settings& settings, bool final, bool full) {
  const bool catalogue = full && !final;
  if (catalogue) {
    compact(settings.fsDB, "fs.db");
    for (int v : catalogueSlots(settings))
      compact(settings.vaultDB[static_cast<size_t>(v)], fileNameOf(vaultDBFile(settings, v)));
  }
  const std::vector<int> slots = archiveSlots(settings);
  if (slots.empty()) return 0;
  const std::string sealed = platform::joinPath(settings.path, "fs.rdb");
  const std::string status = platform::joinPath(settings.path, "status.db");
  const std::string day = archiveDayFolder();
  int failures = 0;
  const int sealedRc = catalogue ? sealCatalogue(settings, sealed) : 0;
  // Counted once here, not once per vault. kNoCatalogue (-1) passes as no failure, and the loop
  // below then leaves fs.rdb out because it asks for exactly 0.
  if (sealedRc > 0 || sealedRc < kNoCatalogue) ++failures;
  for (int slot : slots) {
    if (catalogue && sealedRc == 0) failures += storeTwice(settings, slot, day, sealed, "fs.rdb");
    saveMemoryDB(settings.statusDB);
    failures += storeTwice(settings, slot, day, status, "status.db");
    failures += storeBranding(settings, slot, day);
    if (catalogue) failures += storeVaultDatabases(settings, slot, day);
    housekeepingTouch();
  }
  return failures;
}

}  // namespace vorn
