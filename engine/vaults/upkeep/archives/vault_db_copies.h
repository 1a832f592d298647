// The vault's own copy of each vault database (the meta folder and the day
// folders of the archives) is what brings back a database that the program
// folder lost: it is taken back before anything is written over it, and it
// is never written over by a database that holds far fewer block records.
#pragma once
#include <cstdint>
#include <string>

#include "engine/foundation/config/settings.h"
#include "engine/vaults/upkeep/archives/archive_places.h"

namespace vorn {

// For each slot that receives archives and whose database the run opened
// missing or rebuilt from a damaged file, or with far fewer block records
// than the copy last stored in the vault: the newest copy in the vault that
// reads whole is merged into the open database (its block records and the
// block maps of contents the database lacks or holds only in part), and
// the run says which copy. A copy that cannot be read is an Error, and the
// database then is not stored over the vault's copy (mayStoreVaultDatabase).
// Called once a run has its vaults, before it uses the databases.
void takeBackVaultDatabases(Settings& settings);

// May the database of the slot, as its file is now, be stored over the
// vault's copy, which last held copyRecords block records (-1: unknown)?
// Not when the database held far fewer when this run took it up (or, for a
// run that did not take it up, holds far fewer now): an Error says so.
// Records the run itself dropped (retention, a clean-up) are no reason.
[[nodiscard]] bool mayStoreVaultDatabase(Settings& settings, int slot, int64_t copyRecords);

// The block records of the slot's open database; -1 when they cannot be
// counted.
[[nodiscard]] int64_t vaultBlockRecords(SettingsCatalogues& catalogues, int slot);

// The block records of the vault's copy of a vault database (file name) as
// the ledger last stored it; for the local vault, when the ledger does not
// know, as its meta folder holds it. -1 when unknown.
[[nodiscard]] int64_t vaultCopyRecords(const Settings& settings, const ArchiveLedger& ledger, int slot,
                                       const std::string& name);

}  // namespace vorn
