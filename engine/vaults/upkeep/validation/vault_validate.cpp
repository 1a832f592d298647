// validateVDB and shrinkVDB: a vault database held against a complete
// listing of what its vault stores.
#include <sqlite3.h>

#include <algorithm>
#include <typeindex>
#include <vector>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/catalogue/fs_db_lookups.h"
#include "engine/foundation/log/caught_exception.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/time/file_time.h"
#include "engine/vaults/upkeep/validation/listing_mark.h"
#include "engine/vaults/core/vault_backend.h"
#include "engine/vaults/upkeep/validation/vault_check_listing.h"
#include "engine/vaults/slots/vault_slots.h"
#include "engine/vaults/upkeep/sync/vault_sync_internal.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

// Blocks checked between two reports of the check's progress.
constexpr uint64_t kProgressEvery = 64;

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }
long long ll(int64_t v) { return static_cast<long long>(v); }

// A Blocks row the vault does not hold as recorded.
struct BadBlock {
  int64_t blockID = 0;
  std::string hex;
  uint64_t expected = 0, actual = 0;
  bool present = false;  // stored, with another size
};

void progress(Settings& s, uint64_t block, uint64_t bytes) {
  if (const auto& report = s.run.sinks.vaultSync.syncProgress) report(s, block, bytes);
}

// Is the block held as its row says? Looked up in the vault's listing.
bool blockHeld(const VaultCheck& c, const Digest& digest, BadBlock& b) {
  const HeldBlock* held = findHeldBlock(c.held, digest);
  b.present = held != nullptr;
  b.actual = b.present ? held->size : 0;
  return b.present && b.actual == b.expected;
}

// What a walk of the rows holds them against: the vault's listing, or (for
// an unchanged local folder) the mark that says every row's block was held,
// with the rows of one slice gathered to have their sizes read.
struct WalkAgainst {
  const ListingMark* mark = nullptr;
  platform::FolderSizes slice;      // the names of the slice's blocks
  std::vector<uint64_t> sliceSizes;  // their sizes as recorded
};

void gatherSliceBlock(WalkAgainst& w, const BadBlock& b, const Digest& digest) {
  w.slice.starts.push_back(w.slice.names.size());
  w.slice.names += digestToHex(digest);
  w.slice.names.push_back('\0');
  w.sliceSizes.push_back(b.expected);
}

// The local vault's line for each block it does not hold as recorded.
void logLocalFault(const VaultCheck& c, const BadBlock& b) {
  if (!b.present)
    logMessage(nullptr, kLogDebug, "Integrity ERROR local block [%s] not present at [%s]", b.hex.c_str(),
               c.folder.c_str());
  else
    logMessage(nullptr, kLogDebug, "Integrity ERROR local block [%s] of wrong size (expected:%llu != actual:%llu)",
               b.hex.c_str(), ull(b.expected), ull(b.actual));
}

void warnFile(VaultCheck& c, const BadBlock& b, int64_t inodeID, const std::string& path, int64_t date,
              int64_t backupDate) {
  const unsigned long long n = ull(c.held.listed);
  if (c.remote() && b.present)
    logMessage(nullptr, kLogWarning,
               "Corrupted block [%s] found of wrong size (%llu != %llu) in remote vault [%s] (affected file [%s]), "
               "removing reference so syncronization or next backup can try and recover it (A; inodeID: %lld, "
               "blockID:%lld, nElements:%llu)",
               b.hex.c_str(), ull(b.expected), ull(b.actual), c.name.c_str(), path.c_str(), ll(inodeID), ll(b.blockID), n);
  else if (c.remote())
    logMessage(nullptr, kLogWarning,
               "Could not find block [%s] in remote vault [%s] (affected file [%s]), removing reference so "
               "syncronization or next backup can try and recover it (A; inodeID: %lld, blockID:%lld, nElements:%llu)",
               b.hex.c_str(), c.name.c_str(), path.c_str(), ll(inodeID), ll(b.blockID), n);
  else if (b.present)
    logMessage(nullptr, kLogWarning,
               "Corrupted block [%s] found of wrong size (%llu != %llu) in local vault (affected file [%s] backed up on "
               "[%s] and modified on [%s]), removing reference so syncronization or next backup can try and recover "
               "it (A; inodeID: %lld, blockID:%lld, nElements:%llu)",
               b.hex.c_str(), ull(b.expected), ull(b.actual), path.c_str(), fileTimeText(backupDate).c_str(),
               fileTimeText(date).c_str(), ll(inodeID), ll(b.blockID), n);
  else
    logMessage(nullptr, kLogWarning,
               "Could not find block [%s] in local vault (affected file [%s] backed up on [%s] and modified on [%s]), "
               "removing reference so syncronization or next backup can try and recover it (A; inodeID: %lld, "
               "blockID:%lld, nElements:%llu)",
               b.hex.c_str(), path.c_str(), fileTimeText(backupDate).c_str(), fileTimeText(date).c_str(), ll(inodeID),
               ll(b.blockID), n);
}

void warnNoFile(VaultCheck& c, const BadBlock& b, int64_t inodeID, int code) {
  const unsigned long long n = ull(c.held.listed);
  if (c.remote())
    logMessage(nullptr, kLogWarning,
               "Could not find block [%s] in remote vault(%d) [%s], removing reference so syncronization or next "
               "backup can try and recover it (B; inodeID: %lld, blockID:%lld, nElements:%llu)",
               b.hex.c_str(), code, c.name.c_str(), ll(inodeID), ll(b.blockID), n);
  else
    logMessage(nullptr, kLogWarning,
               "Could not find block [%s] in local vault(%d), removing reference so syncronization or next backup can "
               "try and recover it (B; inodeID: %lld, blockID:%lld, nElements:%llu)",
               b.hex.c_str(), code, ll(inodeID), ll(b.blockID), n);
}

// Names the files of one content that used the block. Code 0 when a file was
// named, 1 when none had a path, 2 when the query failed.
int nameInodeFiles(VaultCheck& c, const BadBlock& b, int64_t inodeID) {
  DBStatement files(c.s.catalogues.fsDB.db,
                    "SELECT DISTINCT dirID,fileID,date,backup_date FROM Files WHERE inodeID=?;");
  if (!files.ok()) return 2;
  files.bindAll(inodeID);
  int code = 1;
  while (!syncStopped(c.s.run) && files.step() == SQLITE_ROW) {
    syncTouch(c.s.run);
    std::string path;
    if (getFileFullPathFSDB(c.s.catalogues, path, files.int64At(0), files.int64At(1)) != 0) {
      logMessage(nullptr, kLogDebug, "Could not find path for block [%s] in %s vault (B; inodeID: %lld, blockID:%lld, "
                 "dirID:%lld, fileID:%lld)", b.hex.c_str(), c.remote() ? "remote" : "local", ll(inodeID),
                 ll(b.blockID), ll(files.int64At(0)), ll(files.int64At(1)));
      continue;
    }
    warnFile(c, b, inodeID, path, files.int64At(2), files.int64At(3));
    code = 0;
  }
  return code;
}

void nameAffectedFiles(VaultCheck& c, const BadBlock& b) {
  DBStatement inodes(c.s.catalogues.vaultDB[static_cast<size_t>(c.slot)].db,
                     "SELECT DISTINCT inodeID FROM Inodes WHERE blockID=?;");
  if (!inodes.ok()) {
    logMessage(nullptr, kLogWarning,
               c.remote() ? "Could not find block [%s] in remote vault [%s], removing reference so syncronization or "
                            "next backup can try and recover it (C; inodeID: N/A, blockID:%lld, nElements:%llu)"
                          : "Could not find matching block [%s] in local vault DB%.0s, removing reference so "
                            "syncronization or next backup can try and recover it (C; inodeID: N/A, blockID:%lld, "
                            "nElements:%llu)",
               b.hex.c_str(), c.name.c_str(), ll(b.blockID), ull(c.held.listed));
    return;
  }
  inodes.bindAll(b.blockID);
  while (!syncStopped(c.s.run) && inodes.step() == SQLITE_ROW) {
    syncTouch(c.s.run);
    const int64_t inodeID = inodes.int64At(0);
    if (const int code = nameInodeFiles(c, b, inodeID); code != 0) warnNoFile(c, b, inodeID, code);
  }
}

// Walks Blocks and gathers the rows the vault does not hold as recorded, and
// the print of the rows it holds. Against a mark, every row counts as held
// and the slice's rows are gathered instead.
int findBadBlocks(VaultCheck& c, std::vector<BadBlock>& bad, BlocksPrint& print, WalkAgainst& against) {
  sqlite3* db = c.s.catalogues.vaultDB[static_cast<size_t>(c.slot)].db;
  static constexpr const char* kWalk = "SELECT blockID,i1,i2,i3,i4,bytes FROM Blocks;";
  DBStatement walk(db, kWalk);
  if (!walk.ok()) {
    logMessage(nullptr, kLogDebug, "SQL error %d for statement [%s], reason [%s]", sqlite3_errcode(db), kWalk,
               sqlite3_errmsg(db));
    return syncCode(CheckResult::kRemoteEmpty);
  }
  uint64_t checked = 0, checkedBytes = 0;
  int step = SQLITE_DONE;
  while (!syncStopped(c.s.run) && (step = walk.step()) == SQLITE_ROW) {
    BadBlock b;
    b.blockID = walk.int64At(0);
    const DigestWords words{walk.int64At(1), walk.int64At(2), walk.int64At(3), walk.int64At(4)};
    const Digest digest = wordsToDigest(words);
    b.expected = static_cast<uint64_t>(std::max<int64_t>(0, walk.int64At(5)));
    ++checked;
    checkedBytes += b.expected;
    const bool reported = checked % (c.rows / 100 + 1) == 0;
    const bool held = against.mark != nullptr || blockHeld(c, digest, b);
    if (held) print.add(b.blockID, words, walk.int64At(5));
    if (against.mark != nullptr && inListingSlice(b.blockID, against.mark->slice)) gatherSliceBlock(against, b, digest);
    // The name in hex is made only for the lines that show it.
    if (reported || !held) b.hex = digestToHex(digest);
    if (reported)
      logMessage(nullptr, kLogDebug, "Checking %llu of %llu: DB(%d)    block[%s]", ull(checked), ull(c.rows), c.slot,
                 b.hex.c_str());
    if (!held && !c.remote()) logLocalFault(c, b);
    if (!held) bad.push_back(std::move(b));
    // The status rows are throttled to a row every so many blocks anyway:
    // asking for each block cost a tenth of the whole check.
    if (checked % kProgressEvery == 0) {
      progress(c.s, checked, checkedBytes);
      syncTouch(c.s.run);
    }
  }
  logMessage(nullptr, kLogDebug, "Wrapping up validation step 1");
  if (syncStopped(c.s.run)) return syncCode(CheckResult::kListingFailed);
  if (step != SQLITE_DONE) {
    c.sqlError = step;
    return syncCode(CheckResult::kListingFailed);
  }
  progress(c.s, checked, checkedBytes);
  return 0;
}

// The rows go in one transaction: a deletion made durable on its own cost a
// flush of the disk per block. A run stopped on the way keeps what it
// removed.
int removeBadBlocks(VaultCheck& c, const std::vector<BadBlock>& bad, uint64_t& missing) {
  DBHandle& h = c.s.catalogues.vaultDB[static_cast<size_t>(c.slot)];
  DBTransaction batch(h);
  DBStatement del(h.db, "DELETE FROM Blocks WHERE blockID=?;");
  int result = del.ok() ? 0 : syncCode(CheckResult::kListingFailed);
  if (result != 0) c.sqlError = del.prepareResult();
  for (const BadBlock& b : bad) {
    if (result != 0 || syncStopped(c.s.run)) break;
    del.reset();
    const int rc = del.bindAll(b.blockID) == SQLITE_OK ? del.step() : sqlite3_errcode(h.db);
    if (rc != SQLITE_DONE) {
      c.sqlError = rc;
      missing = 0;
      return syncCode(CheckResult::kListingFailed);  // rolled back: nothing is removed on a failed step
    }
    ++missing;
    nameAffectedFiles(c, b);
  }
  if (const int rc = batch.commit(); rc != 0) {
    c.sqlError = rc;
    missing = 0;
    return syncCode(CheckResult::kListingFailed);
  }
  return result != 0 || syncStopped(c.s.run) ? syncCode(CheckResult::kListingFailed) : 0;
}

void reportSQLError(VaultCheck& c, int result, const char* what) {
  if (c.sqlError == 0) return;
  sqlite3* db = c.s.catalogues.vaultDB[static_cast<size_t>(c.slot)].db;
  logMessage(nullptr, kLogFatal, "Internal error (SQL %d %d) encountered when %s VDB [%d] to [%d], reason [%s]",
             c.sqlError, result, what, c.slot, c.slot, db ? sqlite3_errmsg(db) : "no database");
}

// The line that says how many blocks the listing gave (the remote
// validation and every clean-up).
void logListed(const VaultCheck& c) {
  logMessage(nullptr, kLogSync, "%llu remote blocks found in [%s] and expecting %llu blocks", ull(c.held.listed),
             c.name.c_str(), ull(c.rows));
}

// The clean-up's first half. 1 when the check is over with nothing to do.
int prepareCleanup(VaultCheck& c) {
  if (const int rc = countCheckedBlocks(c); rc != 0) return rc;
  if (c.rows == 0) return 1;
  if (const int rc = listCheckedVault(c); rc != 0) return rc;
  logListed(c);
  return 0;
}

// The local vault folder (its folders stamped), whose validation may leave a
// listing mark.
bool markable(const VaultCheck& c) {
  return !c.remote() && vault_backend_for(c.s.config, c.slot).capabilities.stampedFolders;
}

void startValidation(VaultCheck& c) {
  if (const auto& report = c.s.run.sinks.vaultSync.sync)
    report(c.s, 0, c.rows, 0, c.bytes, "rigorous vault validation");
}

// The gathered blocks of the slice are stored with the sizes their rows
// record.
bool sliceSizesHold(const VaultCheck& c, WalkAgainst& w) {
  return platform::statNamedSizes(c.folder, w.slice) == 0 && w.slice.sizes == w.sliceSizes;
}

// The validation of a local vault folder unchanged since the clean
// validation that left its mark: no listing; the rows must give the mark's
// print, and the blocks of the mark's slice have their sizes read. false,
// with nothing changed and the mark dropped, when anything is not as the
// mark says: the full validation follows and names what it finds.
bool validatedUnchanged(VaultCheck& c, const FolderStamp& stamp) {
  DBHandle& vdb = c.s.catalogues.vaultDB[static_cast<size_t>(c.slot)];
  ListingMark mark;
  if (!readListingMark(c.s.config, vdb, mark)) return false;
  bool held = mark.folder == stamp;
  if (held) {
    announceUnlistedFolder(c, mark.slice % kListingSlices, kListingSlices);
    startValidation(c);
    std::vector<BadBlock> bad;
    BlocksPrint print;
    WalkAgainst against{&mark, {}, {}};
    held = findBadBlocks(c, bad, print, against) == 0 && print == mark.blocks && sliceSizesHold(c, against);
  }
  if (!held) {
    logMessage(nullptr, kLogDebug, "Vault [%s] is not as its last validation left it: it is listed", c.name.c_str());
    dropListingMark(c.s.config, vdb);
    return false;
  }
  ++mark.slice;
  writeListingMark(c.s.config, vdb, mark);
  return true;
}

int validateChecked(VaultCheck& c, uint64_t& missing) {
  if (const int rc = countCheckedBlocks(c); rc != 0 || c.rows == 0) return rc;
  // The folder as it was before its names are listed: a change while they
  // are shows at the next validation.
  FolderStamp stamp;
  const bool stamped = markable(c) && takeFolderStamp(c.folder, stamp);
  if (stamped && validatedUnchanged(c, stamp)) return 0;
  if (const int rc = listCheckedVault(c); rc != 0) return rc;
  if (c.remote()) logListed(c);
  syncTouch(c.s.run);
  if (syncStopped(c.s.run)) return syncCode(CheckResult::kStopped);
  startValidation(c);
  std::vector<BadBlock> bad;
  BlocksPrint print;
  WalkAgainst listing;
  int rc = findBadBlocks(c, bad, print, listing);
  if (rc == 0) rc = checkLookShowsVault(c, c.rows - std::min<uint64_t>(c.rows, bad.size()));
  if (rc == 0) rc = removeBadBlocks(c, bad, missing);
  reportSQLError(c, rc, "validating");
  if (rc == 0 && stamped && !syncStopped(c.s.run))
    writeListingMark(c.s.config, c.s.catalogues.vaultDB[static_cast<size_t>(c.slot)], {stamp, print, 0, 0});
  return rc;
}

// The blocks Blocks records, by digest and by block id, each sorted.
struct RecordedBlocks {
  std::vector<Digest> digests;
  std::vector<int64_t> ids;
};

int readRecordedBlocks(VaultCheck& c, RecordedBlocks& recorded) {
  sqlite3* db = c.s.catalogues.vaultDB[static_cast<size_t>(c.slot)].db;
  static constexpr const char* kRows = "SELECT blockID,i1,i2,i3,i4 FROM Blocks;";
  DBStatement st(db, kRows);
  if (!st.ok() || syncStopped(c.s.run)) {
    logMessage(nullptr, kLogDebug, "SQL error %d for statement [%s], reason [%s]", sqlite3_errcode(db), kRows,
               sqlite3_errmsg(db));
    return syncCode(CheckResult::kRemoteEmpty);
  }
  recorded.digests.reserve(c.rows);
  recorded.ids.reserve(c.rows);
  int step = SQLITE_DONE;
  while ((step = st.step()) == SQLITE_ROW) {
    recorded.ids.push_back(st.int64At(0));
    recorded.digests.push_back(wordsToDigest({st.int64At(1), st.int64At(2), st.int64At(3), st.int64At(4)}));
  }
  if (step != SQLITE_DONE) {
    c.sqlError = step;
    return syncCode(CheckResult::kListingFailed);
  }
  std::sort(recorded.digests.begin(), recorded.digests.end());
  std::sort(recorded.ids.begin(), recorded.ids.end());
  return 0;
}

// A listed block no row records, by its digest nor by its block id (the
// second keeps any object a row could still name).
bool unreferenced(const RecordedBlocks& recorded, const HeldBlock& block) {
  return !std::binary_search(recorded.digests.begin(), recorded.digests.end(), block.digest) &&
         !std::binary_search(recorded.ids.begin(), recorded.ids.end(), digestToID64(block.digest));
}

int deleteUnreferenced(VaultCheck& c, uint64_t& blocksDeleted, uint64_t& bytesDeleted) {
  std::vector<HeldBlock> doomed;
  {
    RecordedBlocks recorded;
    if (const int rc = readRecordedBlocks(c, recorded); rc != 0) return rc;
    // Only a block's own name is listed as a block: anything else under the
    // folder is not ours.
    for (const HeldBlock& block : c.held.blocks)
      if (unreferenced(recorded, block)) doomed.push_back(block);
    const uint64_t found = c.held.blocks.size() - doomed.size();
    if (const int rc = checkLookShowsVault(c, found); rc != 0) return rc;
  }
  uint64_t done = 0;
  for (const HeldBlock& block : doomed) {
    if (syncStopped(c.s.run)) break;
    ++done;
    progress(c.s, done, 0);
    if (vault_delete(c.s, c.slot, vault_block_object(c.s.config, c.slot, digestToHex(block.digest))) == 0) {
      ++blocksDeleted;
      bytesDeleted += block.size;
    }
    syncTouch(c.s.run);
  }
  logMessage(nullptr, kLogDebug, "Wrapping up cleanup step 1");
  return 0;
}

// What the last complete validation of a vault left on its database's
// connection: the count of rows the connection had changed by then. Every
// block the run stores or removes changes a Blocks row on this connection,
// so the same count means the vault and its database are as that validation
// left them, and a second one in the same run (after a backup that stored
// nothing) would find nothing. A connection closed and opened again starts
// with no record.
struct LastValidation {
  int64_t changes = -1;
};

bool unchangedSinceValidation(DBHandle& h) {
  if (h.db == nullptr) return false;
  auto guard = lockDB(h);
  const auto it = h.connectionState.find(std::type_index(typeid(LastValidation)));
  return it != h.connectionState.end() &&
         static_cast<const LastValidation*>(it->second.get())->changes == sqlite3_total_changes64(h.db);
}

void rememberValidation(DBHandle& h) {
  if (h.db == nullptr) return;
  auto guard = lockDB(h);
  fsdbCatalogueState<LastValidation>(h).changes = sqlite3_total_changes64(h.db);
}

}  // namespace

int validateVDB(Settings& s, int slot, std::string& statusText, uint64_t& missing, const std::string& name) {
  missing = 0;
  const DBHandle& h = s.catalogues.vaultDB[static_cast<size_t>(slot)];
  if (h.db != nullptr)
    logMessage(nullptr, kLogDebug, "validateVDB(%d,[%s],%d", slot, h.path.c_str(), h.mode);
  else
    logMessage(nullptr, kLogDebug, "!validateVDB(%d,%d)!", slot, h.mode);
  DBHandle& handle = s.catalogues.vaultDB[static_cast<size_t>(slot)];
  if (unchangedSinceValidation(handle)) {
    logMessage(nullptr, kLogDebug, "Vault [%s] unchanged since its validation in this run", name.c_str());
    return 0;
  }
  try {
    VaultCheck c(s, slot, name, statusText, true);
    const int rc = validateChecked(c, missing);
    if (rc == 0) rememberValidation(handle);
    return rc;
  } catch (...) {
    logCaughtException("validateVDB");
    logMessage(nullptr, kLogFatal, "TRAP in validateVDB(): MSDN: %d", 0);
    return platform::code(platform::Result::Exception);
  }
}

int shrinkVDB(Settings& s, int slot, std::string& statusText, uint64_t& blocksDeleted, uint64_t& bytesDeleted,
              const std::string& name) {
  blocksDeleted = 0;
  bytesDeleted = 0;
  try {
    VaultCheck c(s, slot, name, statusText, false);
    const int first = prepareCleanup(c);
    if (first != 0) return first == 1 ? 0 : first;
    syncTouch(s.run);
    if (const auto& report = s.run.sinks.vaultSync.sync)
      report(s, 0, c.held.listed - std::min(c.held.listed, c.rows), 0, c.bytes, "clean-up vault validation");
    const int rc = deleteUnreferenced(c, blocksDeleted, bytesDeleted);
    reportSQLError(c, rc, "cleaning up");
    return rc;
  } catch (...) {
    logCaughtException("shrinkVDB");
    logMessage(nullptr, kLogFatal, "TRAP in shrinkVDB(): MSDN: %d", 0);
    return platform::code(platform::Result::Exception);
  }
}

}  // namespace vorn
