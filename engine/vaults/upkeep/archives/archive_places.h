// Inside the vault housekeeping only: which vaults receive the archives,
// where this computer's folders lie in each, and the ledger of what was
// last archived there.
//
// A folder of a vault is a remotePaths entry: inside the local vault folder
// for slot 0 (a full path, made with its parents before anything is copied
// into it), the '/'-separated object folder for slots 1 to 7.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/foundation/config/settings.h"
#include "platform/fs/files.h"
#include "engine/vaults/core/vault_listing.h"

namespace vorn {

// The vaults that receive archives: slot 0 while the run uses the local
// vault, a remote slot whose backup flag (rflags bit 0) is set, whose method
// stores data and which the run has not dropped.
std::vector<int> archiveSlots(const Settings& settings);

// The folder of kind (kRpKeys, kRpLogs, ...) in the slot's vault, with an
// optional sub-folder (a day folder).
std::string vaultFolder(const Settings& settings, int slot, int kind, const std::string& sub = {});
// The object of that name in a folder of vaultFolder.
std::string vaultObject(const std::string& folder, const std::string& name);
// Makes a local vault folder (with its parents); nothing for a remote slot.
// 0, or the Windows error.
[[nodiscard]] uint32_t prepareVaultFolder(const SettingsConfig& config, int slot, int kind,
                                          const std::string& sub = {});

// Stores the local file as the object name in the slot's folder of kind (and
// sub-folder), making a local vault folder first. 0 or the failure.
[[nodiscard]] int storeArchive(Settings& settings, int slot, int kind, const std::string& sub,
                               const std::string& localPath, const std::string& name, const std::string& displayName);

// "01" to "31": today's day of the month (local time), the rotating day
// folder of the archives.
std::string archiveDayFolder();

// Lists the folder of a vault: 0 with the listing, or the failure.
[[nodiscard]] int listVaultFolder(Settings& settings, int slot, const std::string& folder, VaultListing& listing);
// Is the name a plain entry of that folder (no separator, no "..")? Only
// such names are ever compared with local files or deleted.
bool plainEntryName(const std::string& name);
// The listed size of the name; false when the listing does not hold it.
[[nodiscard]] bool listedSize(const VaultListing& listing, const std::string& name, uint64_t& size);

// 64 hex digits of the SHA-256 of the whole file; empty when it cannot be read.
std::string wholeFileDigest(const std::string& path);
// The same of a database file, with the header fields that every commit or
// compaction rewrites left out: a database whose pages are as they were has
// the digest it had.
std::string databaseContentDigest(const std::string& path);

// What was last archived into a vault object from which local content, so
// that a changed file is archived again even at the same size. Kept in the
// program folder as <base>.archived; a missing or damaged ledger only means
// that everything is archived once more.
struct ArchiveLedger {
  struct Entry {
    uint64_t storedSize = 0;  // the object's size when it was stored
    std::string digest;       // of the local content it was made from
  };
  std::map<std::string, Entry> entries;  // "<slot>:<object>"
  // The digests of local files with what the file looked like when it was
  // read (size, times, inode): a file that still looks so is not read again.
  struct Stamp {
    std::string look;
    std::string digest;
  };
  std::map<std::string, Stamp> stamps;  // by local path
  // The block records of each vault database as last stored in a vault,
  // by "<slot>:<file name>".
  std::map<std::string, int64_t> blockRecords;
  bool changed = false;
};
ArchiveLedger loadArchiveLedger(const SettingsConfig& config);
// Stamps of files that no longer exist are left out.
void saveArchiveLedger(const SettingsConfig& config, ArchiveLedger& ledger);
// wholeFileDigest of a local file whose stat is info, read again only when
// its size, modification or change time or inode differ from the ledger's stamp.
std::string stampedFileDigest(ArchiveLedger& ledger, const std::string& path, const platform::FileInfo& info);
// Must the local content (digest) be stored again in the object? True when
// the vault lacks it, holds another size than was stored, or it was made
// from other content.
bool archiveNeeded(const ArchiveLedger& ledger, int slot, const std::string& object, const VaultListing& listing,
                   const std::string& name, const std::string& digest);
void recordArchived(ArchiveLedger& ledger, int slot, const std::string& object, uint64_t storedSize,
                    const std::string& digest);

// The block records of the vault database (file name) last stored in the
// slot; -1 when the ledger does not know.
int64_t archivedBlockRecords(const ArchiveLedger& ledger, int slot, const std::string& name);
void recordArchivedBlockRecords(ArchiveLedger& ledger, int slot, const std::string& name, int64_t records);

// databaseContentDigest of a database file, read again only when its
// databaseLook differs from the ledger's stamp of it: an unchanged
// catalogue costs a look at its header, not a read of the whole file.
// look gives the file's databaseLook; it is asked before and after a read.
std::string stampedDatabaseDigest(ArchiveLedger& ledger, const std::string& path,
                                  const std::function<std::string()>& look);
// Stamps the database digest read elsewhere (another thread) when the file
// looked the same before the read began and after it ended.
void stampDatabaseDigest(ArchiveLedger& ledger, const std::string& path, const std::string& lookBefore,
                         const std::string& lookAfter, const std::string& digest);

// The sealed copy of a database left in the program folder (fs.rdb): its
// stamp holds what it was sealed from (sealedContentDigest) in place of a
// digest of its own, with its look as it was written.
void stampSealedCopy(ArchiveLedger& ledger, const std::string& path, const std::string& sealedFrom);
// Is the copy still as stamped, sealed from what sealedFrom gives? That is
// asked only when the copy looks as it did.
bool sealedCopyOf(const ArchiveLedger& ledger, const std::string& path,
                  const std::function<std::string()>& sealedFrom);

// What a file sealed for the account is made from: its content's digest,
// the program and the account (another account's key seals it otherwise).
// Empty when the content digest is.
std::string sealedContentDigest(const SettingsConfig& config, const std::string& contentDigest);

// A slot's folder of one kind and today's day folder in it, as listed.
struct ArchiveFolders {
  int slot = 0;
  bool listed = false;  // both folders listed in full
  VaultListing folder, day;
  std::string folderPath, dayPath;
};
std::vector<ArchiveFolders> listArchiveFolders(Settings& settings, const std::vector<int>& slots, int kind,
                                               const std::string& day);
void freeArchiveFolders(std::vector<ArchiveFolders>& folders);
// Does the slot hold the object made from this content, in the folder and
// in today's, at the size stored?
bool archivedIn(const ArchiveLedger& ledger, const ArchiveFolders& f, const std::string& name,
                const std::string& digest);

// Where a file is prepared before it goes to the vaults: the cache folder,
// or the program folder while there is none.
std::string archiveWorkPath(const SettingsConfig& config, const std::string& name);

// Is the run being stopped (cancel or fatal flag)?
bool archiveStopped(const RunState& run);

// The result of an archive pass that counted failures failed steps: 0 when
// none failed, else platform::Result::Failed. failedSteps, when given,
// receives the count.
[[nodiscard]] int archiveOutcome(int failures, int* failedSteps);

}  // namespace vorn
