// The storage figures: what each vault holds and what fs.db selects.
#include "engine/vaults/upkeep/accounting/storage_accounting.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/summaries.h"
#include "engine/foundation/time/clock.h"
#include "engine/foundation/time/dates.h"
#include "engine/vaults/upkeep/accounting/figures_memo.h"
#include "engine/vaults/slots/vault_slots.h"

namespace vorn {

namespace {

// Shared files are those whose shareBytes holds a size: -1 (an ordinary
// version) and -2 (a de-selected one) are markers, never sizes, and must not
// reach an unsigned sum.
// Rows come grouped by file; countFilesOnce keeps each file's newest row.
// Sorting each group by date as well cost a temporary tree as large as Files.
constexpr const char* kSelectedSQL = "SELECT fileID,bytes,date FROM Files WHERE inodeID!=-1 ORDER BY fileID;";
constexpr const char* kRestorableSQL = "SELECT count(fileID),sum(bytes) FROM Files WHERE inodeID!=-1 ;";
// Few rows are shared: reading Files through the fileID index would look up
// every row of the table to test one column.
constexpr const char* kSharedSQL =
    "SELECT fileID,bytes,date FROM Files NOT INDEXED WHERE shareBytes>=0 ORDER BY fileID;";
constexpr const char* kSharedStorageSQL = "SELECT sum(shareBytes) FROM Files WHERE shareBytes>=0 AND inodeID=-1 ;";
constexpr const char* kBlocksSQL = "SELECT count(blockID),sum(bytes) FROM Blocks;";

// The session stays fresh during a long walk.
void storageSessionTouch(const RunState& run) {
  if (const auto& touch = run.sinks.storage.sessionTouch) touch();
}

// A count or sum as the catalogue stores it; a negative value (a damaged
// row) counts as 0 rather than wrapping.
uint64_t unsignedAt(const DBStatement& st, int column) {
  const int64_t v = st.int64At(column);
  return v < 0 ? 0 : static_cast<uint64_t>(v);
}

void logSQLError(sqlite3* db, const char* format, const char* sql) {
  logMessage(nullptr, kLogDebug, format, db ? sqlite3_errcode(db) : SQLITE_MISUSE, sql,
             db ? sqlite3_errmsg(db) : "no database");
}

const std::string& slotLabel(const SettingsConfig& config, int slot) { return config.rname[static_cast<size_t>(slot)]; }

int totalsFromDatabase(Settings& s, uint64_t& blocks, uint64_t& bytes, int slot) {
  DBHandle& h = s.catalogues.vaultDB[static_cast<size_t>(slot)];
  if (h.db == nullptr) return 0;
  const std::string name = "vault" + std::to_string(slot), look = settledLook(h);
  std::vector<uint64_t> kept;
  if (recallFigures(s.config, name, look, kept) && kept.size() == 2) {
    blocks = kept[0];
    bytes = kept[1];
    return 0;
  }
  DBStatement st(h.db, kBlocksSQL);
  if (!st.ok()) {
    logSQLError(h.db, "SQL error %d for statement [%s], reason [%s]", kBlocksSQL);
    return storageCode(BlockTotalsResult::kPrepare);
  }
  if (st.step() != SQLITE_ROW) {
    logSQLError(h.db, "SQL error %d for statement [%s], reason [%s]", kBlocksSQL);
    return storageCode(BlockTotalsResult::kNoRow);
  }
  blocks = unsignedAt(st, 0);
  bytes = unsignedAt(st, 1);
  st.finalize();
  keepFigures(s.config, name, look, h, {blocks, bytes});
  return 0;
}

int totalsFromListing(Settings& s, uint64_t& blocks, uint64_t& bytes, int slot) {
  if (!vault_slot_supported(s.config, slot)) return 0;  // such a method stores nothing
  VaultListing listing;
  vault_listing_init(listing);
  const int rc = vault_query(s, 0, slot, listing, vault_data_folder(s.config, slot));
  if (rc == 0) {
    blocks = listing.count();
    for (uint64_t size : listing.sizes) bytes += size;
  }
  vault_listing_free(listing);
  return rc;
}

// Walks (fileID, bytes, date) rows grouped by file: each file once, with the
// size of its newest row (the first of equally new ones). 0, or the prepare /
// step code given.
StorageResult countFilesOnce(Settings& s, const char* sql, uint64_t& files, uint64_t& bytes, StorageResult prepareCode,
                             StorageResult stepCode) {
  sqlite3* db = s.catalogues.fsDB.db;
  logMessage(nullptr, kLogDebug, "WQZ-x1 begin sql[%s]", sql);
  DBStatement st(db, sql);
  StorageResult rc = StorageResult::kMeasured;
  if (!st.ok()) {
    logSQLError(db, "WQZ-x5 SQL error %d for statement [%s], reason [%s]", sql);
    rc = prepareCode;
  } else {
    int64_t previous = 0, newestDate = 0;
    uint64_t newestBytes = 0, rows = 0;
    bool first = true;
    int step;
    while ((step = st.step()) == SQLITE_ROW) {
      const int64_t fileID = st.int64At(0);
      const int64_t date = st.int64At(2);
      if (first || fileID != previous) {
        if (!first) bytes += newestBytes;
        ++files;
        newestBytes = unsignedAt(st, 1);
        newestDate = date;
      } else if (date > newestDate) {
        newestBytes = unsignedAt(st, 1);
        newestDate = date;
      }
      first = false;
      previous = fileID;
      // The session stays fresh during a long walk; a touch per row took a
      // lock and copied the sink for every version in the catalogue.
      if (++rows % 4096 == 0) storageSessionTouch(s.run);
    }
    if (!first) bytes += newestBytes;
    if (step != SQLITE_DONE) {
      logSQLError(db, "WQZ-x4 SQL error %d for statement [%s], reason [%s]", sql);
      rc = stepCode;
    } else {
      logMessage(nullptr, kLogDebug, "WQZ-x3 DONE sql[%s]", sql);
    }
  }
  logMessage(nullptr, kLogDebug, "WQZ-x6 %d for statement [%s]", storageCode(rc), sql);
  return rc;
}

// One row of two (or one) sums. 0, the prepare code or the no-row code.
StorageResult sumRow(SettingsCatalogues& catalogues, const char* sql, uint64_t* first, uint64_t* second) {
  sqlite3* db = catalogues.fsDB.db;
  DBStatement st(db, sql);
  if (!st.ok()) {
    logSQLError(db, "SQL error %d for statement [%s], reason [%s]", sql);
    return StorageResult::kRestorablePrepare;
  }
  if (st.step() != SQLITE_ROW) {
    logSQLError(db, "SQL error %d for statement [%s], reason [%s]", sql);
    return StorageResult::kRestorableStep;
  }
  *first = unsignedAt(st, 0);
  if (second != nullptr) *second = unsignedAt(st, 1);
  return StorageResult::kMeasured;
}

void measureVaults(Settings& s, StorageFigures& f, bool useVaultDBs) {
  for (int slot = 0; slot < kVaultSlots; ++slot) {
    if (!storageCountedSlot(s.config, slot)) continue;
    const size_t i = static_cast<size_t>(slot);
    logMessage(nullptr, kLogDebug, "WQZ-w2 %s: i:%d local:%d indices:%d rflags:%d", slotLabel(s.config, slot).c_str(),
               slot, s.config.dolocal, s.config.rindices, static_cast<int>(s.config.rflags[i]));
    ++f.vaultsCounted;
    if (slot != 0) ++f.remoteCounted;
    uint64_t blocks = 0, bytes = 0;
    // A vault database that is not open says nothing of what the vault holds:
    // counting it as empty would understate the total.
    const bool unmeasurable =
        useVaultDBs && vault_slot_supported(s.config, slot) && s.catalogues.vaultDB[i].db == nullptr;
    const int rc = unmeasurable ? storageCode(BlockTotalsResult::kPrepare) : vault_block_totals(s, blocks, bytes, slot, useVaultDBs);
    if (rc != 0) {
      logMessage(nullptr, kLogWarning,
                 "an error was encountered in querying storage for %s; continuing with calculation but it maybe "
                 "wrong.",
                 slotLabel(s.config, slot).c_str());
      continue;
    }
    ++f.vaultsMeasured;
    if (slot == 0) {
      f.localBytes = bytes;
    } else {
      ++f.remoteMeasured;
      f.remoteBytes += bytes;
    }
    logMessage(nullptr, kLogDebug,
               "WQZ-w3 %s: %s of compressed/deduped data stored (%llu blocks, %llu bytes) running_total: %llu",
               slotLabel(s.config, slot).c_str(), formatByteSize(s.config, bytes).c_str(),
               static_cast<unsigned long long>(blocks), static_cast<unsigned long long>(bytes),
               static_cast<unsigned long long>(f.remoteBytes));
  }
}

StorageResult catalogueFigures(Settings& s, StorageFigures& f) {
  StorageResult rc = countFilesOnce(s, kSelectedSQL, f.selectedFiles, f.selectedBytes, StorageResult::kSelectedQuery,
                                    StorageResult::kSelectedQuery);
  if (rc != StorageResult::kMeasured) return rc;
  rc = sumRow(s.catalogues, kRestorableSQL, &f.restorableVersions, &f.restorableBytes);
  if (rc != StorageResult::kMeasured) return rc;
  rc = countFilesOnce(s, kSharedSQL, f.sharedFiles, f.sharedBytes, StorageResult::kSharedPrepare,
                      StorageResult::kSharedStep);
  if (rc != StorageResult::kMeasured) return rc;
  return sumRow(s.catalogues, kSharedStorageSQL, &f.sharedStorage, nullptr);
}

// The figures of fs.db, walked whole only when it changed since they were
// last read.
StorageResult catalogueFiguresOnce(Settings& s, StorageFigures& f) {
  const std::string look = settledLook(s.catalogues.fsDB);
  std::vector<uint64_t> kept;
  if (recallFigures(s.config, "fs.db", look, kept) && kept.size() == 7) {
    f.selectedFiles = kept[0];
    f.selectedBytes = kept[1];
    f.restorableVersions = kept[2];
    f.restorableBytes = kept[3];
    f.sharedFiles = kept[4];
    f.sharedBytes = kept[5];
    f.sharedStorage = kept[6];
    return StorageResult::kMeasured;
  }
  const StorageResult rc = catalogueFigures(s, f);
  if (rc == StorageResult::kMeasured)
    keepFigures(s.config, "fs.db", look, s.catalogues.fsDB,
                {f.selectedFiles, f.selectedBytes, f.restorableVersions, f.restorableBytes, f.sharedFiles,
                 f.sharedBytes, f.sharedStorage});
  return rc;
}

}  // namespace

bool storageCountedSlot(const SettingsConfig& config, int slot) {
  if (slot == 0) return config.dolocal != 0;
  if (slot < 1 || slot >= kVaultSlots) return false;
  return ((config.rindices >> (slot - 1)) & 1u) != 0 &&
         (config.rflags[static_cast<size_t>(slot)] & kVaultFlagBackup) != 0;
}

bool storageVaultSlot(const SettingsConfig& config, int slot) {
  if (slot < 1 || slot >= kVaultSlots) return false;
  return ((config.rindices >> (slot - 1)) & 1u) != 0 &&
         (config.rflags[static_cast<size_t>(slot)] & kVaultFlagStorage) != 0;
}

int vault_block_totals(Settings& s, uint64_t& blocks, uint64_t& bytes, int slot, bool useVaultDB) {
  blocks = 0;
  bytes = 0;
  if (slot < 0 || slot >= kVaultSlots) return VAULT_RC_BAD_PATH;
  return useVaultDB ? totalsFromDatabase(s, blocks, bytes, slot) : totalsFromListing(s, blocks, bytes, slot);
}

StorageResult calc_storage_bytes(Settings& s, StorageFigures& f, bool useVaultDBs) {
  f = StorageFigures{};
  measureVaults(s, f, useVaultDBs);
  if (f.vaultsMeasured == 0) return StorageResult::kMeasured;
  return catalogueFiguresOnce(s, f);
}

uint64_t storage_remote_total(const SettingsConfig& config, const StorageFigures& f) {
  uint64_t storageVaults = 0;
  for (int slot = 1; slot < kVaultSlots; ++slot)
    if (storageVaultSlot(config, slot)) ++storageVaults;
  return f.remoteBytes + f.sharedStorage * storageVaults;
}

}  // namespace vorn
