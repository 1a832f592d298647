/*
 * Decides which vaults receive archives, builds the folder and object names used there, and keeps
 * a ledger of what was stored, so that unchanged content need not be sent again. A pass loads the
 * ledger, lists a slot's folder and its day folder, asks archivedIn about a digest, stores with
 * storeArchive, records the result and saves the ledger. Ledger entries tie a vault object to the
 * digest it was made from; stamps tie a local file's look to a digest, which spares reading the
 * file again. fetchNewestUsableCopy works the other way and brings an archived file back.
 */
#include "engine/vaults/upkeep/archives/archive_places.h"
#include "engine/vaults/upkeep/archives/vault_archive.h"

#include <algorithm>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <utility>

#include "engine/foundation/config/own_files.h"
#include "engine/foundation/config/settings_life.h"
#include "engine/foundation/config/vault_slot_rule.h"
#include "engine/foundation/keys/digests.h"
#include "engine/foundation/time/dates.h"
#include "engine/vaults/slots/vault_slots.h"
#include "engine/vaults/upkeep/tabbed_lines.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/files.h"
#include "platform/result_codes.h"

namespace vorn {

// Slot 0 comes first when it is in use, then the remote slots in rising order. The backup flag and
// the dropped mask are tested for the remote slots alone.
std::vector<int> archiveSlots(const Settings& settings) {
  std::vector<int> slots;
  if (vault_slot_in_use(settings, 0)) slots.push_back(0);
  for (int slot = 1; slot < kVaultSlots; ++slot) {
    // The mask holds one bit per slot: with droppedSlots at 4 (binary 100), slot 2 yields 1 and is
    // left out, while slot 3 yields 0.
    const bool dropped = ((settings.run.droppedSlots >> slot) & 1u) != 0;
    const bool backup = (settings.config.rflags[static_cast<size_t>(slot)] & kVaultFlagBackup) != 0;
    if (backup && !dropped && vault_slot_supported(settings.config, slot)) slots.push_back(slot);
  }
  return slots;
}

// prepareVaultFolder joins the kind's path and sub in the same way. The two must stay alike, or
// storeArchive would make one local folder and upload into another.
std::string vaultFolder(const Settings& settings, int slot, int kind, const std::string& sub) {
  std::string folder = settings.config.remotePaths[static_cast<size_t>(kind)];
  if (!sub.empty()) folder += "/" + sub;
  return vault_slot_path(settings.config, slot, folder);
}

std::string vaultObject(const std::string& folder, const std::string& name) { return folder + "/" + name; }

uint32_t prepareVaultFolder(const SettingsConfig& config, int slot, int kind, const std::string& sub) {
  if (slot != 0) return 0;
  std::string relative = config.remotePaths[static_cast<size_t>(kind)];
  if (!sub.empty()) relative += "/" + sub;
  const uint32_t rc = createVaultFolder(config, relative);
  // 183 is the Windows code for a folder that already exists, the normal case from the second
  // archive into it onwards, so it counts as success.
  return rc == 183 ? 0 : rc;
}

int storeArchive(Settings& settings, int slot, int kind, const std::string& sub, const std::string& localPath,
                 const std::string& name, const std::string& displayName) {
  // The folder has to exist before the upload into it, so a failure here ends the call with that
  // Windows error and nothing is uploaded.
  if (uint32_t rc = prepareVaultFolder(settings.config, slot, kind, sub); rc != 0) return static_cast<int>(rc);
  return vault_upload(settings, 0, slot, localPath, vaultObject(vaultFolder(settings, slot, kind, sub), name),
                      displayName);
}

std::string archiveDayFolder() {
  char day[8];
  std::snprintf(day, sizeof day, "%02u", static_cast<unsigned>(currentTime(false).tm_mday));
  return day;
}

std::vector<std::string> archiveDayFoldersNewestFirst() {
  const int today = currentTime(false).tm_mday;
  std::vector<std::string> days;
  for (int back = 0; back < 31; ++back) {
    // Steps back one day number at a time and wraps from 1 to 31. With today 3, back 2 gives (3 -
    // 1 - 2 + 31) % 31 + 1 = 1 and back 3 gives 30 + 1 = 31. Adding 31 keeps the left side of %
    // from going negative, as the smallest case is 1 - 1 - 30 + 31 = 1.
    const int day = (today - 1 - back + 31) % 31 + 1;
    char name[8];
    std::snprintf(name, sizeof name, "%02d", day);
    days.push_back(name);
  }
  return days;
}

namespace {

// Does the folder list the name? A folder that cannot be listed does not.
bool folderLists(Settings& settings, int slot, const std::string& folder, const std::string& name) {
  VaultListing listing;
  uint64_t size = 0;
  // The size is looked up only after a successful listing. The listing is freed on both outcomes,
  // since listVaultFolder initialises it before it queries.
  const bool listed = listVaultFolder(settings, slot, folder, listing) == 0 && listedSize(listing, name, size);
  vault_listing_free(listing);
  return listed;
}

}  // namespace

// Tries the folder itself, then its day folders, until a copy downloads and check returns 0. That
// copy stays at localPath for the caller; after a complete failure localPath has been removed.
ArchivedCopy fetchNewestUsableCopy(Settings& settings, int slot, const std::string& folder, const std::string& name,
                                   const std::string& localPath, const std::string& displayName,
                                   const std::function<int()>& check) {
  ArchivedCopy first;
  std::vector<std::string> folders{folder};
  for (const std::string& day : archiveDayFoldersNewestFirst()) folders.push_back(vaultObject(folder, day));
  for (size_t i = 0; i < folders.size(); ++i) {
    // The main folder is tried without a listing, so that its download result can be reported. A
    // day folder is listed first, which passes over days that lack the name without a failing
    // download.
    if (i > 0 && !folderLists(settings, slot, folders[i], name)) continue;
    const std::string object = vaultObject(folders[i], name);
    int rc = vault_download(settings, 0, slot, localPath, object, displayName);
    const bool downloaded = rc == 0;
    // check judges the file now at localPath, so it may run only after a download that worked.
    if (downloaded) rc = check();
    if (rc == 0) return {0, true, object};
    // The outcome for the main folder is what the caller sees when no copy is usable. Its
    // downloaded flag tells a copy that check turned down from one that could not be fetched.
    if (i == 0) first = {rc, downloaded, object};
    // A copy that failed must not be left behind as if it were usable, nor be mistaken for the
    // next one.
    removeOwnFile(localPath);
  }
  // An empty object tells the caller that no copy was accepted, while the code and the downloaded
  // flag still describe the first attempt.
  first.object.clear();
  return first;
}

int listVaultFolder(Settings& settings, int slot, const std::string& folder, VaultListing& listing) {
  // Initialised before the query, so the caller can free the listing even when the query fails.
  vault_listing_init(listing);
  return vault_query(settings, 0, slot, listing, folder);
}

bool plainEntryName(const std::string& name) {
  // Both separators are refused on each platform, so a listed name joined to a local folder cannot
  // lead out of it.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

// Leaves size as it was when the name is not found, so the result must be tested before size is
// used.
bool listedSize(const VaultListing& listing, const std::string& name, uint64_t& size) {
  for (uint64_t i = 0; i < listing.count(); ++i)
    if (listing.names[i] == name) {
      size = listing.sizes[i];
      return true;
    }
  return false;
}

namespace {

// The SHA-256 of a file as 64 hex digits, with the header fields of a
// database that every commit or compaction rewrites set to zero when asked;
// empty when the file cannot be read.
std::string fileDigest(const std::string& path, bool databaseHeader) {
  platform::FileHandle file;
  if (file.open(path, platform::OpenMode::kRead) != 0) return {};
  Sha256Stream sha;
  std::string buffer(1 << 16, '\0');
  bool first = true;
  for (;;) {
    const int64_t n = file.read(buffer.data(), buffer.size());
    // A read error discards the partial hash. The empty string means "unknown" to archiveNeeded
    // and the recording functions, so such a file is stored again and not recorded.
    if (n < 0) return {};
    if (n == 0) break;
    // The change counter, the schema cookie, the version-valid-for number
    // and the library version.
    if (first && databaseHeader && n >= 100)
      for (const auto& [at, length] : {std::pair{24, 4}, std::pair{40, 4}, std::pair{92, 8}})
        std::fill_n(buffer.begin() + at, length, '\0');
    // The header fields lie at fixed offsets from the start of the file, so only the first block
    // may be blanked. The last field covers bytes 92 to 99, hence the need for 100 bytes.
    first = false;
    if (!sha.update(buffer.data(), static_cast<size_t>(n))) return {};
  }
  Digest digest{};
  return sha.finish(digest) ? digestToHex(digest) : std::string();
}

}  // namespace

std::string wholeFileDigest(const std::string& path) { return fileDigest(path, false); }

std::string databaseContentDigest(const std::string& path) { return fileDigest(path, true); }

namespace {

std::string ledgerPath(const SettingsConfig& config) {
  return platform::joinPath(config.path, config.baseName + ".archived");
}

std::string ledgerKey(int slot, const std::string& object) { return std::to_string(slot) + ":" + object; }

// A name with a tab or line break cannot be a ledger line: such an object is
// simply archived every time.
bool ledgerSafe(std::string_view text) { return text.find_first_of("\t\r\n") == std::string_view::npos; }

// Stamp lines begin with this character, which no "<slot>:<object>" key
// does; a ledger of an older engine reads them as keys that never match.
constexpr char kStampMark = '@';
// Lines of block record counts: "#<slot>:<file name>", the count, "-".
constexpr char kRecordsMark = '#';
constexpr int64_t kSettledSeconds = 2;

// Joins size, modification time, change time and inode into one text, such as "1024 50.7 51 9". It
// is compared as a whole and not taken apart again, and it holds no tab that would split a ledger
// line.
std::string fileLook(const platform::FileInfo& info) {
  return std::to_string(info.size) + " " + std::to_string(info.mtimeSec) + "." + std::to_string(info.mtimeNsec) + " " +
         std::to_string(info.ctimeSec) + " " + std::to_string(info.inode);
}

}  // namespace

ArchiveLedger loadArchiveLedger(const SettingsConfig& config) {
  ArchiveLedger ledger;
  // The first character of the key decides which map a line belongs to. Entry keys start with the
  // slot's digit, so they cannot be taken for a marked line.
  for (const auto& [key, middle, last] : readTabbedLines(ledgerPath(config))) {
    if (!key.empty() && key[0] == kStampMark) {
      ledger.stamps[key.substr(1)] = {middle, last};
      continue;
    }
    if (!key.empty() && key[0] == kRecordsMark) {
      char* end = nullptr;
      const long long records = std::strtoll(middle.c_str(), &end, 10);
      // The count must be the whole field: "12x" stops at the x and is dropped, as is a negative
      // number, which would clash with the -1 that archivedBlockRecords gives for unknown.
      if (!middle.empty() && *end == '\0' && records >= 0) ledger.blockRecords[key.substr(1)] = records;
      continue;
    }
    char* rest = nullptr;
    const unsigned long long size = std::strtoull(middle.c_str(), &rest, 10);
    // An entry without a readable size is skipped, which makes archiveNeeded ask for that object
    // to be stored again.
    if (middle.empty() || *rest != '\0') continue;
    ledger.entries[key] = {size, last};
  }
  return ledger;
}

void saveArchiveLedger(const SettingsConfig& config, ArchiveLedger& ledger) {
  if (!ledger.changed) return;
  std::string text;
  for (const auto& [key, entry] : ledger.entries)
    text += key + "\t" + std::to_string(entry.storedSize) + "\t" + entry.digest + "\n";
  for (const auto& [path, stamp] : ledger.stamps)
    if (platform::pathExists(path)) text += kStampMark + path + "\t" + stamp.look + "\t" + stamp.digest + "\n";
  // The "-" fills the third field, so these lines have the same three parts as the others; the
  // loader ignores it.
  for (const auto& [key, records] : ledger.blockRecords)
    text += kRecordsMark + key + "\t" + std::to_string(records) + "\t-\n";
  // The changed mark is cleared only after a successful write, so a later save tries again after a
  // failure.
  if (platform::writeFileAtomic(ledgerPath(config), text, 0600).ok()) ledger.changed = false;
}

bool archiveNeeded(const ArchiveLedger& ledger, int slot, const std::string& object, const VaultListing& listing,
                   const std::string& name, const std::string& digest) {
  uint64_t size = 0;
  // Without a digest there is nothing to compare, and an object gone from the vault must be stored
  // again whatever the ledger says.
  if (digest.empty() || !listedSize(listing, name, size)) return true;
  const auto it = ledger.entries.find(ledgerKey(slot, object));
  // With 500 bytes recorded and 480 listed, the object is no longer the one that was stored, even
  // though the digest may still match.
  return it == ledger.entries.end() || it->second.storedSize != size || it->second.digest != digest;
}

void recordArchived(ArchiveLedger& ledger, int slot, const std::string& object, uint64_t storedSize,
                    const std::string& digest) {
  if (digest.empty() || !ledgerSafe(object)) return;
  ledger.entries[ledgerKey(slot, object)] = {storedSize, digest};
  ledger.changed = true;
}

int64_t archivedBlockRecords(const ArchiveLedger& ledger, int slot, const std::string& name) {
  const auto it = ledger.blockRecords.find(ledgerKey(slot, name));
  // Zero is a real count, so an unknown one has to be told apart by -1.
  return it == ledger.blockRecords.end() ? -1 : it->second;
}

void recordArchivedBlockRecords(ArchiveLedger& ledger, int slot, const std::string& name, int64_t records) {
  if (records < 0 || !ledgerSafe(name)) return;
  ledger.blockRecords[ledgerKey(slot, name)] = records;
  ledger.changed = true;
}

std::string stampedFileDigest(ArchiveLedger& ledger, const std::string& path, const platform::FileInfo& info) {
  const std::string look = fileLook(info);
  const auto it = ledger.stamps.find(path);
  // The stamp is believed on an equal look alone, without opening the file.
  if (it != ledger.stamps.end() && it->second.look == look) return it->second.digest;
  std::string digest = wholeFileDigest(path);
  // File times tick coarsely: a file changed within the last seconds could
  // change again, at its size, without its look changing, so only an older
  // one is stamped. One that changed while it was read is read again too.
  const bool settled = info.ctimeSec + kSettledSeconds < static_cast<int64_t>(std::time(nullptr));
  // With a change time of 100, the file counts as settled from 103 on, since 100 + 2 < 102 is
  // false. The second stat catches a change during the read. In the refused cases the digest is
  // still returned, just not remembered.
  if (digest.empty() || !settled || !ledgerSafe(path) || fileLook(platform::statPath(path)) != look) return digest;
  ledger.stamps[path] = {look, digest};
  ledger.changed = true;
  return digest;
}

std::string stampedDatabaseDigest(ArchiveLedger& ledger, const std::string& path,
                                  const std::function<std::string()>& look) {
  // Taken before the read and compared with a second look after it; a commit in between makes the
  // two differ and the digest goes unstamped.
  const std::string before = look();
  const auto it = ledger.stamps.find(path);
  // An empty look identifies nothing, so it is not matched against a stamp.
  if (!before.empty() && it != ledger.stamps.end() && it->second.look == before) return it->second.digest;
  std::string digest = databaseContentDigest(path);
  stampDatabaseDigest(ledger, path, before, look(), digest);
  return digest;
}

void stampDatabaseDigest(ArchiveLedger& ledger, const std::string& path, const std::string& lookBefore,
                         const std::string& lookAfter, const std::string& digest) {
  // The header's change counter tells every commit apart, however close
  // together: no settling time is needed, only a file unchanged by the read.
  if (digest.empty() || lookBefore.empty() || !ledgerSafe(path) || lookAfter != lookBefore) return;
  ledger.stamps[path] = {lookBefore, digest};
  ledger.changed = true;
}

void stampSealedCopy(ArchiveLedger& ledger, const std::string& path, const std::string& sealedFrom) {
  const platform::FileInfo info = platform::statPath(path);
  if (sealedFrom.empty() || !info.isRegular || !ledgerSafe(path)) return;
  // The stamp holds the source's digest, in the same map stampedFileDigest uses. Calling that
  // function for this path would return the source's digest as if it were the copy's own.
  ledger.stamps[path] = {fileLook(info), sealedFrom};
  ledger.changed = true;
}

bool sealedCopyOf(const ArchiveLedger& ledger, const std::string& path,
                  const std::function<std::string()>& sealedFrom) {
  const auto it = ledger.stamps.find(path);
  if (it == ledger.stamps.end()) return false;
  const platform::FileInfo info = platform::statPath(path);
  if (!info.isRegular || it->second.look != fileLook(info)) return false;
  // Asked last, because working out the source's digest may mean reading a whole database, which
  // is wasted when the copy itself is gone or changed.
  const std::string digest = sealedFrom();
  return !digest.empty() && digest == it->second.digest;
}

std::string sealedContentDigest(const SettingsConfig& config, const std::string& contentDigest) {
  if (contentDigest.empty()) return {};
  Digest digest{};
  Sha256Stream sha;
  // The base name and account go into the hash, so the same content sealed under another account
  // gets another digest and is archived anew.
  const std::string keyed = contentDigest + "\n" + config.baseName + config.account;
  if (!sha.update(keyed.data(), keyed.size()) || !sha.finish(digest)) return {};
  return digestToHex(digest);
}

std::vector<ArchiveFolders> listArchiveFolders(Settings& settings, const std::vector<int>& slots, int kind,
                                               const std::string& day) {
  std::vector<ArchiveFolders> out(slots.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    ArchiveFolders& f = out[i];
    f.slot = slots[i];
    f.folderPath = vaultFolder(settings, f.slot, kind);
    f.dayPath = vaultFolder(settings, f.slot, kind, day);
    // Both listings are initialised up front: when the first query fails, the second is skipped,
    // yet freeArchiveFolders still frees both.
    vault_listing_init(f.folder);
    vault_listing_init(f.day);
    f.listed = listVaultFolder(settings, f.slot, f.folderPath, f.folder) == 0 &&
               listVaultFolder(settings, f.slot, f.dayPath, f.day) == 0;
  }
  return out;
}

void freeArchiveFolders(std::vector<ArchiveFolders>& folders) {
  for (ArchiveFolders& f : folders) {
    vault_listing_free(f.folder);
    vault_listing_free(f.day);
  }
}

bool archivedIn(const ArchiveLedger& ledger, const ArchiveFolders& f, const std::string& name,
                const std::string& digest) {
  // The answer rests on the listings taken earlier, so an object stored since then is not seen. A
  // slot that could not be listed counts as lacking the file, which leads to storing it again. If
  // day folder 05 still holds last month's copy of the same content at the recorded size, it need
  // not be stored again.
  return f.listed && !archiveNeeded(ledger, f.slot, vaultObject(f.folderPath, name), f.folder, name, digest) &&
         !archiveNeeded(ledger, f.slot, vaultObject(f.dayPath, name), f.day, name, digest);
}

std::string archiveWorkPath(const SettingsConfig& config, const std::string& name) {
  return platform::joinPath(config.cache.empty() ? config.path : config.cache, name);
}

bool archiveStopped(const RunState& run) { return run.cancelFlag.load() != 0 || run.fatalFlag.load() != 0; }

int archiveOutcome(int failures, int* failedSteps) {
  if (failedSteps != nullptr) *failedSteps = failures;
  return failures != 0 ? platform::code(platform::Result::Failed) : 0;
}

}  // namespace vorn
