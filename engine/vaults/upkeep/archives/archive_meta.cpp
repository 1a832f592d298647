// archive_meta: the catalogue (as fs.rdb, encrypted with the account key),
// status.db, the vault databases and the program's logo and help link in
// the meta folder and today's day folder of each vault.
#include <array>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/fs_db.h"
#include "engine/foundation/catalogue/vault_db.h"
#include "engine/foundation/config/vault_slot_rule.h"
#include "engine/foundation/keys/digests.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/log/step_times.h"
#include "engine/foundation/config/own_files.h"
#include "engine/vaults/upkeep/archives/archive_places.h"
#include "engine/vaults/upkeep/database_look.h"
#include "engine/vaults/upkeep/housekeeping_sink.h"
#include "engine/vaults/upkeep/rollup_marks.h"
#include "engine/vaults/upkeep/archives/vault_archive.h"
#include "engine/vaults/upkeep/archives/vault_db_copies.h"
#include "engine/vaults/upkeep/archives/vault_writers.h"
#include "engine/vaults/slots/vault_slots.h"
#include "platform/errors.h"
#include "platform/fs/files.h"
#include "platform/result_codes.h"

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

std::string vaultDBFile(const Settings& settings, int slot) {
  const DBHandle& h = settings.catalogues.vaultDB[static_cast<size_t>(slot)];
  if (!h.path.empty()) return h.path;
  return platform::joinPath(settings.config.path, vaultDBFileName(static_cast<unsigned>(slot),
                                                           settings.config.rmethod[static_cast<size_t>(slot)]));
}

std::string fileNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A compaction rewrites the whole file, with its journal, for the pages the
// database holds free: it is worth that once they are an eighth of the file.
// A catalogue written in one go (as a first backup leaves it) has none, and
// one that a day of changes left a few free pages in is not rewritten whole
// every day: the free pages are used again by the next rows.
constexpr int64_t kCompactShare = 8;

bool worthCompacting(DBHandle& h) {
  auto guard = lockDB(h);
  if (h.db == nullptr) return true;
  const int64_t freePages = queryCount(h.db, "PRAGMA freelist_count;");
  const int64_t pages = queryCount(h.db, "PRAGMA page_count;");
  return freePages < 0 || pages < 0 || freePages * kCompactShare >= pages;  // what cannot be read is compacted
}

// A compaction keeps every row, so a completed roll-up still stands for the
// database afterwards.
void compact(const Settings& settings, DBHandle& h, const std::string& name) {
  if (h.mode == kDBClosed) return;
  const StepTimer timer("job end: compacting catalogues");
  (void)saveMemoryDB(h);  // a failure is an Error there
  if (!worthCompacting(h)) {
    logMessage(nullptr, kLogDebug, "ARCHIVE-META %s has little free space: not compacted", name.c_str());
    housekeepingTouch(settings.run);
    return;
  }
  const std::string before = databaseLook(h);
  const int rc = &h == &settings.catalogues.fsDB ? compactFSDB(h) : execSQLRetryQuiet(h, "VACUUM;");
  if (name == "fs.db")
    logMessage(nullptr, kLogDebug, "ARCHIVE-META Vacuum fs.db returned sqlite3 code %d", rc);
  else
    logMessage(nullptr, kLogDebug, "ARCHIVE-META Vacuum %s returned sqlite3 code %d", name.c_str(), rc);
  (void)saveMemoryDB(h);  // a failure is an Error there
  carryRollUpLook(settings.config, before, databaseLook(h));
  housekeepingTouch(settings.run);
}

// The look of a catalogue, through its connection while one is open.
std::string catalogueLook(DBHandle& h, const std::string& path) {
  return h.db != nullptr ? databaseLook(h) : databaseLook(path);
}

// What fs.rdb is made from: the catalogue's content, sealed for the account.
std::string sealedDigest(Settings& settings, ArchiveLedger& ledger, const std::string& fsdb) {
  return sealedContentDigest(settings.config, stampedDatabaseDigest(ledger, fsdb, [&] {
                               return catalogueLook(settings.catalogues.fsDB, fsdb);
                             }));
}

std::string catalogueFile(const Settings& settings) {
  return settings.catalogues.fsDB.path.empty() ? platform::joinPath(settings.config.path, "fs.db")
                                               : settings.catalogues.fsDB.path;
}

// fs.db (saved by the caller) encrypted into <program folder>/fs.rdb: 0, or
// the failure (logged). found is false when there is no fs.db to archive:
// nothing is sealed, which is no failure of the step, and the result is
// platform::Result::Failed.
int sealCatalogue(Settings& settings, const std::string& sealed, bool& found) {
  removeOwnFile(sealed);
  const std::string fsdb = catalogueFile(settings);
  found = platform::statFollowingLinks(fsdb).isRegular;
  if (!found) return platform::code(platform::Result::Failed);
  const int rc = housekeepingEncrypt(settings, fsdb, sealed, 5);
  if (rc != 0) {
    removeOwnFile(sealed);
    logMessage(nullptr, kLogFatal, "Unable to encrypt fs.db, please contact technical support [MSDN code %d]",
               static_cast<int>(platform::getLastError()));
  }
  return rc;
}

// The content digests of database files, read on another thread (here and
// now when the system refuses one) until join(). Nothing may write the
// files meanwhile.
class DigestsAside {
 public:
  explicit DigestsAside(std::vector<std::string> paths) : paths_(std::move(paths)), digests_(paths_.size()) {
    if (paths_.empty()) return;
    try {
      thread_ = std::thread([this] { readAll(); });
    } catch (const std::system_error&) {
      readAll();
    }
  }
  ~DigestsAside() { join(); }
  DigestsAside(const DigestsAside&) = delete;
  DigestsAside& operator=(const DigestsAside&) = delete;
  // The digests in the order of the paths.
  const std::vector<std::string>& join() {
    if (thread_.joinable()) thread_.join();
    return digests_;
  }

 private:
  void readAll() {
    for (size_t i = 0; i < paths_.size(); ++i) digests_[i] = databaseContentDigest(paths_[i]);
  }
  std::vector<std::string> paths_, digests_;
  std::thread thread_;
};

// Stores the local file in today's folder and in the folder: the results in
// that order. The local vault takes both copies at once (each a copy, flush
// and rename of its own, into folders made first); a remote slot's client
// takes one request at a time.
std::array<int, 2> storeInBoth(Settings& settings, int slot, const std::string& day, const std::string& local,
                               const std::string& name) {
  const std::array<std::string, 2> subs{day, std::string()};
  std::array<int, 2> rc{};
  if (slot != 0) {
    for (size_t i = 0; i < subs.size(); ++i) rc[i] = storeArchive(settings, slot, kRpMeta, subs[i], local, name, name);
    return rc;
  }
  for (size_t i = 0; i < subs.size(); ++i)
    rc[i] = static_cast<int>(prepareVaultFolder(settings.config, slot, kRpMeta, subs[i]));
  const auto upload = [&](size_t i) {
    if (rc[i] != 0) return;
    rc[i] = vault_upload(settings, 0, slot, local, vaultObject(vaultFolder(settings, slot, kRpMeta, subs[i]), name),
                         name);
  };
  std::jthread beside;
  try {
    beside = std::jthread(upload, 0);
  } catch (const std::system_error&) {
    upload(0);
  }
  upload(1);
  if (beside.joinable()) beside.join();  // before rc is read for the result
  return rc;
}

// Does every slot list the name in its folder and in today's? Only then can
// a digest show that nothing needs storing.
bool listedEverywhere(const std::vector<ArchiveFolders>& listings, const std::string& name) {
  uint64_t size = 0;
  for (const ArchiveFolders& m : listings)
    if (!m.listed || !listedSize(m.folder, name, size) || !listedSize(m.day, name, size)) return false;
  return !listings.empty();
}

// Does every slot hold the object as made from the content? The content's
// digest (a read of the whole database) is taken only when every slot lists
// the object at all.
bool archivedEverywhere(const ArchiveLedger& ledger, const std::vector<ArchiveFolders>& listings,
                        const std::string& name, const std::function<std::string()>& digestOf) {
  if (!listedEverywhere(listings, name)) return false;
  const std::string digest = digestOf();
  for (const ArchiveFolders& m : listings)
    if (!archivedIn(ledger, m, name, digest)) return false;
  return true;
}

int storeTwice(Settings& settings, int slot, const std::string& day, const std::string& local,
               const std::string& name) {
  const std::array<int, 2> rc = storeInBoth(settings, slot, day, local, name);
  return (rc[0] != 0 ? 1 : 0) + (rc[1] != 0 ? 1 : 0);
}

// storeTwice, each object stored recorded in the ledger as made from digest.
int storeTwiceRecorded(Settings& settings, const ArchiveFolders& m, const std::string& day, const std::string& local,
                       const std::string& name, const std::string& digest, ArchiveLedger& ledger) {
  const uint64_t size = platform::statFollowingLinks(local).size;
  const std::array<int, 2> rc = storeInBoth(settings, m.slot, day, local, name);
  const std::array<std::string, 2> folders{m.dayPath, m.folderPath};
  int failures = 0;
  for (size_t i = 0; i < rc.size(); ++i) {
    if (rc[i] != 0)
      ++failures;
    else
      recordArchived(ledger, m.slot, vaultObject(folders[i], name), size, digest);
  }
  return failures;
}

// Seals fs.db into fs.rdb when asked (sealCatalogue's result and found), while
// the digests of what is stored are read on another thread: the compacted vault
// databases (into vaultDigests) and fs.db (sealed for the account into
// sealedFrom). The sealing only reads fs.db, saved first.
int sealBesideDigests(Settings& settings, bool seal, const std::string& sealed, const std::vector<int>& compacted,
                      std::map<int, std::string>& vaultDigests, std::string& sealedFrom, ArchiveLedger& ledger,
                      bool& found) {
  if (seal) (void)saveMemoryDB(settings.catalogues.fsDB);  // a failure is an Error there
  std::vector<std::string> digested, looks;
  std::vector<DBHandle*> handles;
  for (int v : compacted) {
    digested.push_back(vaultDBFile(settings, v));
    handles.push_back(&settings.catalogues.vaultDB[static_cast<size_t>(v)]);
  }
  if (seal) {
    digested.push_back(catalogueFile(settings));
    handles.push_back(&settings.catalogues.fsDB);
  }
  for (size_t i = 0; i < digested.size(); ++i) looks.push_back(catalogueLook(*handles[i], digested[i]));
  const StepTimer timer("job end: sealing the catalogue");
  DigestsAside aside(digested);
  found = true;
  const int rc = seal ? sealCatalogue(settings, sealed, found) : 0;
  const std::vector<std::string>& digests = aside.join();
  for (size_t i = 0; i < digested.size(); ++i)
    stampDatabaseDigest(ledger, digested[i], looks[i], catalogueLook(*handles[i], digested[i]), digests[i]);
  for (size_t i = 0; i < compacted.size(); ++i) vaultDigests[compacted[i]] = digests[i];
  if (seal) sealedFrom = sealedContentDigest(settings.config, digests.back());
  return rc;
}

// logo.jpg and helpurl.txt, where the program folder has them.
int storeBranding(Settings& settings, int slot, const std::string& day) {
  int failures = 0;
  for (const auto& [suffix, name] : {std::pair{".jpg", "logo.jpg"}, std::pair{".hlp", "helpurl.txt"}}) {
    const std::string local = platform::joinPath(settings.config.path, settings.config.baseName + suffix);
    if (!platform::statFollowingLinks(local).isRegular) continue;
    (void)saveMemoryDB(settings.catalogues.statusDB);  // a failure is an Error there
    if (slot == 0)
      failures += storeArchive(settings, slot, kRpMeta, day, local, name, name) != 0 ? 1 : 0;
    else
      failures += storeTwice(settings, slot, day, local, name);
  }
  return failures;
}

// A copy of the catalogue that did not reach a vault: the run's backups
// cannot be restored through that vault on another computer (or after the
// program folder is lost) until a later run stores it. The backend's own
// line, if any, says why; this one says what it costs, and fails the run.
void catalogueCopyMissing(const SettingsConfig& config, int slot, const std::string& name) {
  logMessage(nullptr, kLogError, "The catalogue copy [%s] could not be stored in vault [%s]; the next run stores it",
             name.c_str(), config.rname[static_cast<size_t>(slot)].c_str());
}

// The vault databases whose content the slot does not hold yet.
int storeVaultDatabases(Settings& settings, const ArchiveFolders& m, const std::string& day,
                        const std::map<int, std::string>& digests, ArchiveLedger& ledger) {
  int failures = 0;
  for (const auto& [v, digest] : digests) {
    const std::string file = vaultDBFile(settings, v);
    const std::string name = fileNameOf(file);
    if (archivedIn(ledger, m, name, digest)) continue;
    // A database that lost its records is never stored over the copy that
    // still holds them.
    if (!mayStoreVaultDatabase(settings, v, vaultCopyRecords(settings, ledger, m.slot, name))) {
      ++failures;
      continue;
    }
    (void)saveMemoryDB(settings.catalogues.vaultDB[static_cast<size_t>(v)]);  // a failure is an Error there
    const int64_t records = vaultBlockRecords(settings.catalogues, v);
    const int failed = storeTwiceRecorded(settings, m, day, file, name, digest, ledger);
    if (failed == 0) recordArchivedBlockRecords(ledger, m.slot, name, records);
    if (failed != 0) catalogueCopyMissing(settings.config, m.slot, name);
    failures += failed;
  }
  return failures;
}

}  // namespace

int archive_meta(Settings& settings, bool final, bool full, int* failedSteps) {
  const bool catalogue = full && !final;
  const std::vector<int> slots = archiveSlots(settings);
  const std::string day = archiveDayFolder();
  ArchiveLedger ledger = loadArchiveLedger(settings.config);
  std::vector<ArchiveFolders> listings;
  if (catalogue) listings = listArchiveFolders(settings, slots, kRpMeta, day);
  // A database that every slot holds as it is now is neither compacted,
  // sealed nor stored again. Its digest is read only when the file no
  // longer looks as it did when the ledger stamped it: an unchanged
  // catalogue costs a look at its header.
  const std::string sealed = platform::joinPath(settings.config.path, "fs.rdb");
  bool catalogueArchived = false, sealedKept = false;
  std::string catalogueDigest;  // sealed for the account; taken once, when asked
  const auto digestOfCatalogue = [&] {
    if (catalogueDigest.empty()) catalogueDigest = sealedDigest(settings, ledger, catalogueFile(settings));
    return catalogueDigest;
  };
  std::map<int, std::string> vaultDigests;
  std::vector<int> compacted;  // vault databases whose digest is still to take
  if (catalogue) {
    (void)saveMemoryDB(settings.catalogues.fsDB);  // a failure is an Error there
    catalogueArchived = archivedEverywhere(ledger, listings, "fs.rdb", digestOfCatalogue);
    // A catalogue still as fs.rdb was sealed from it, which a slot lacks
    // (today's day folder is new, a vault lost its copy), is stored from
    // that copy: neither compacted nor sealed again.
    sealedKept = !catalogueArchived && sealedCopyOf(ledger, sealed, digestOfCatalogue);
    if (!catalogueArchived && !sealedKept) compact(settings, settings.catalogues.fsDB, "fs.db");
    for (int v : catalogueSlots(settings)) {
      DBHandle& h = settings.catalogues.vaultDB[static_cast<size_t>(v)];
      const std::string file = vaultDBFile(settings, v);
      (void)saveMemoryDB(h);  // a failure is an Error there
      std::string digest;
      if (archivedEverywhere(ledger, listings, fileNameOf(file),
                             [&] { return digest = stampedDatabaseDigest(ledger, file, [&] { return catalogueLook(h, file); }); }))
        vaultDigests[v] = digest;  // not compacted: the file is as its digest was taken
      else
        compact(settings, h, fileNameOf(file));
      if (!vaultDigests.count(v)) compacted.push_back(v);
    }
  }
  int failures = 0;
  if (!slots.empty()) {
    const std::string status = platform::joinPath(settings.config.path, "status.db");
    const bool store = catalogue && !catalogueArchived, seal = store && !sealedKept;
    std::string sealedFrom = sealedKept ? catalogueDigest : std::string();
    bool catalogueFound = true;
    const int sealedRc =
        sealBesideDigests(settings, seal, sealed, compacted, vaultDigests, sealedFrom, ledger, catalogueFound);
    if (sealedRc != 0 && catalogueFound) ++failures;
    if (seal && sealedRc == 0) stampSealedCopy(ledger, sealed, sealedFrom);
    for (size_t i = 0; i < slots.size(); ++i) {
      const int slot = slots[i];
      if (store && sealedRc == 0) {
        const int failed = storeTwiceRecorded(settings, listings[i], day, sealed, "fs.rdb", sealedFrom, ledger);
        if (failed != 0) catalogueCopyMissing(settings.config, slot, "fs.rdb");
        failures += failed;
      }
      (void)saveMemoryDB(settings.catalogues.statusDB);  // a failure is an Error there
      if (commitGroup(settings.catalogues.statusDB) != 0) ++failures;  // the copy must hold every row written so far
      failures += storeTwice(settings, slot, day, status, "status.db");
      failures += storeBranding(settings, slot, day);
      if (catalogue) failures += storeVaultDatabases(settings, listings[i], day, vaultDigests, ledger);
      if (catalogue) markVaultWriter(settings, slot);  // never a failure of the archive
      housekeepingTouch(settings.run);
    }
  }
  saveArchiveLedger(settings.config, ledger);
  freeArchiveFolders(listings);
  return archiveOutcome(failures, failedSteps);
}

}  // namespace vorn
