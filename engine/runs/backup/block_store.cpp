/*
 * Builds the ordered block list of one file version and gets its new blocks stored. A new block
 * arrives already claimed in the hash table; it is encrypted, put into each vault it goes to,
 * given its catalogue row and only then published, while any failure gives the claim back. With no
 * transfer threads this happens on the caller's thread, otherwise on a small set of records that
 * each hold one block and one thread. The list's entries and totals are changed by the cutting
 * thread alone, which takes in a thread's result after joining it. So joinTransferThreads has to
 * run before the sizes and the result of a list are final.
 */
#include "engine/runs/backup/block_store.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/vault_db.h"
#include "engine/foundation/log/error_text.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/stop_request.h"
#include "engine/foundation/config/vault_slot_rule.h"
#include "engine/foundation/config/own_files.h"
#include "engine/runs/backup/catalogue_batch.h"
#include "engine/runs/format/local_transforms.h"
#include "engine/vaults/core/vault_backend.h"
#include "engine/vaults/slots/vault_slots.h"
#include "platform/fs/create_file.h"
#include "platform/errors.h"
#include "platform/result_codes.h"
#include "platform/fs/files.h"

namespace vorn {

// One transfer thread's work: a new block to encrypt and store.
struct TransferRecord {
  // Written by the transfer thread and read only after that thread is joined, so it needs no lock.
  int result = 0;
  // An index, not a pointer: list.entries can move in memory when later pieces are appended while
  // this block is still being stored.
  size_t entryIndex = 0;
  BlockListEntry entry;
  std::vector<uint8_t> bytes;  // the block's plain bytes
  int threadNumber = 0;        // picks the S3 client of the puts
  std::thread thread;
  bool busy = false;  // under the transfer lock
};

// What a list's transfer threads share. The pointers are borrowed, so the settings, the vault set
// and the table must outlive the list; the lock guards only the records' busy flags.
struct BlockTransfers {
  // Run state the transfer threads need.
  Settings* settings = nullptr;
  const VaultsInUse* vaults = nullptr;
  RHashTable* table = nullptr;
  std::unique_ptr<TransferRecord[]> records;  // transferThreads of them
  std::mutex lock;
  std::condition_variable done;
};

namespace {

// Both the longest wait before the stop flags are looked at again and the pause between attempts
// to start a thread.
constexpr auto kTransferPoll = std::chrono::milliseconds(10);
constexpr int kUserKey = 0;
// Returned when the objects could not be flushed ahead of the rows as well as when the rows could
// not be inserted.
constexpr int kBlockStoreCatalogue = -4;

// Counted for the process: unique local names of the block files, and the
// transfer threads started (for the log lines).
std::atomic<uint64_t> g_blockCounter{0};
std::atomic<uint64_t> g_transferThreadsStarted{0};

bool traceThreads(const Settings& s) { return s.config.debug != 0 && s.config.experimental != 0; }

// The local vault's target path is built from this name too. With a vault path of "a/b" the block
// 3f... becomes "a/b/3f..."; with an empty path it is the bare digest.
std::string remoteObjectName(const Settings& s, const std::string& hex) {
  return s.config.remotePaths[kRpVault].empty() ? hex : s.config.remotePaths[kRpVault] + "/" + hex;
}

// False also when local-first holds remote slots back, in which case no cache file is written for
// the block.
bool anyRemoteSlot(const Settings& s, const VaultsInUse& vaults) {
  for (int slot = 1; slot < kVaultSlots; ++slot)
    if (blockGoesToSlot(s, vaults, slot)) return true;
  return false;
}

// The encrypted block straight from memory into the local vault, through its
// back-end's deferred puts: flushed at once, or with the others before the
// catalogues that name it are committed or written back (catalogue_batch.h).
int storeLocal(Settings& s, const std::string& hex, const std::vector<uint8_t>& encrypted) {
  const std::string target = vault_slot_path(s.config, 0, remoteObjectName(s, hex));
  logMessage(nullptr, -kLogDebug, "blockList_backup(LOCAL) localfirst:(%d), [%s] -> [%s]", s.config.localfirst,
             hex.c_str(), target.c_str());
  // Stays in force when the back-end of slot 0 offers no deferred puts, so such a vault counts as
  // a failed store and not as a silent success.
  uint32_t rc = platform::kErrorInvalidParameter;
  const std::string_view bytes(reinterpret_cast<const char*>(encrypted.data()), encrypted.size());
  if (const VaultDeferredPuts* puts = vault_backend_for(s.config, 0).capabilities.deferredPuts; puts != nullptr)
    rc = puts->put(s.config, target, bytes, objectFlushesDeferred(s));
  if (rc == 0) return 0;
  logMessage(hex.c_str(), kLogError, "LOCAL: could not store block [%s] in [%s] (error %u)", hex.c_str(),
             target.c_str(), rc);
  return kBlockStoreLocalCopy;
}

// The encrypted block as a cache file for the remote puts, which send files.
int storeRemote(Settings& s, const VaultsInUse& vaults, int threadNumber, const std::string& hex, uint64_t n,
                const std::vector<uint8_t>& encrypted) {
  // The counter keeps names apart even if one digest is written twice in this process: block 3f...
  // with counter 7 becomes "3f..._7.enc".
  const std::string path = platform::joinPath(s.config.cache, hex + "_" + std::to_string(n) + ".enc");
  if (writeNewBlock(s, path, encrypted) != 0) {
    logMessage(nullptr, kLogDebug, "blocklist_write: could not write cache copy [%s] of block", path.c_str());
    return kBlockStoreCacheWrite;
  }
  const int rc = uploadBlockToVaults(s, vaults, threadNumber, path, remoteObjectName(s, hex), hex);
  // The cache file goes whether or not the puts succeeded; the result still tells the caller.
  removeOwnFile(path);
  return rc;
}

// Slots become a bit mask: a block that goes to slots 0 and 2 has slots = 1 + 4 = 5. An open batch
// takes the row and commits it later; without one the rows are inserted here, under the locks of
// exactly those databases, taken in rising slot order so that two threads in here cannot hold them
// crosswise.
int recordBlockRows(Settings& s, const VaultsInUse& vaults, const BlockListEntry& entry, uint64_t storedLength) {
  BlockRow row{0, digestToWords(entry.digest), entry.blockID, entry.rh, static_cast<int64_t>(storedLength)};
  for (int slot = 0; slot < kVaultSlots; ++slot)
    if (blockGoesToSlot(s, vaults, slot)) row.slots |= 1u << slot;
  if (queueBlockRow(s.run, row)) return 0;
  // A batch that ended since the object was stored no longer flushes it
  // before these rows commit: they are then flushed here. The batch opens
  // and ends under these locks, so the answer holds until the rows are in.
  std::vector<std::unique_lock<std::recursive_mutex>> guards;
  for (int slot = 0; slot < kVaultSlots; ++slot)
    if ((row.slots & (1u << slot)) != 0) guards.push_back(lockDB(s.catalogues.vaultDB[static_cast<size_t>(slot)]));
  if (flushBeforeRows(s) != 0) return kBlockStoreCatalogue;
  return insertBlockRow(s, row) == 0 ? 0 : kBlockStoreCatalogue;
}

// Stores a claimed block and ends the claim: into the table when stored in
// every vault it goes to, given up otherwise.
int storeAndPublish(Settings& s, const VaultsInUse& vaults, RHashTable& table, int threadNumber,
                    BlockListEntry& entry, std::span<const uint8_t> bytes) {
  int rc;
  try {
    // The entry's own storedLength is the output argument, so the length shows up in the entry
    // although the entry itself is passed as const.
    rc = blocklist_write(s, vaults, threadNumber, entry, bytes, entry.storedLength);
  } catch (const std::bad_alloc&) {
    // Turned into a code so that the claim is still given up below, instead of leaving the block
    // pending with nobody storing it.
    rc = platform::code(platform::Result::Failed);
  }
  if (rc != 0) {
    rhashtab_release(table, entry.blockID);
    return rc;
  }
  // Comes last because from here on other files may refer to the block, so its objects and rows
  // must already be in place or queued. A failure to publish is the block's failure.
  return rhashtab_publish(table, entry.rh, entry.blockID);
}

// Runs on the thread that owns the list, never on a transfer thread, which is why the totals are
// plain additions without a lock.
void takeStoredLength(BlockList& list, size_t index, uint64_t storedLength) {
  list.entries[index].storedLength = storedLength;
  list.newStoredBytes += storedLength;
  list.storedBytes += storedLength;
}

// Works on the record's own copies and leaves list.entries alone. The result is in place before
// busy is cleared, and the thread may still be finishing when the record is seen as idle;
// collect's join covers that gap.
void transferMain(BlockList* list, int index) {
  BlockTransfers& t = *list->transfers;
  TransferRecord& rec = t.records[static_cast<size_t>(index)];
  rec.result = storeAndPublish(*t.settings, *t.vaults, *t.table, rec.threadNumber, rec.entry, rec.bytes);
  {
    std::lock_guard guard(t.lock);
    rec.busy = false;
  }
  t.done.notify_all();
}

// Joins a record's finished thread and takes in its block. Its result.
int collect(BlockList& list, TransferRecord& rec) {
  // A record never started, or already collected, gives 0, so no block is counted twice and a
  // failure is reported once.
  if (!rec.thread.joinable()) return 0;
  rec.thread.join();
  if (rec.result == 0) takeStoredLength(list, rec.entryIndex, rec.entry.storedLength);
  return rec.result;
}

// The first idle transfer record, waiting while all are busy; -1 when the
// cancel or fatal flag ended the wait.
int idleRecord(Settings& s, BlockList& list) {
  // With two records, blocks A and B occupy 0 and 1, and block C waits here until either is
  // finished. The wait is timed because a stop request does not signal the condition variable.
  BlockTransfers& t = *list.transfers;
  std::unique_lock guard(t.lock);
  for (;;) {
    for (int i = 0; i < list.transferThreads; ++i)
      if (!t.records[static_cast<size_t>(i)].busy) return i;
    if (stopRequested(s)) return -1;
    t.done.wait_for(guard, kTransferPoll);
  }
}

// Starts the record's thread, retrying while the system is short of
// threads. False when no thread could be started.
bool startTransfer(Settings& s, BlockList& list, int index) {
  TransferRecord& rec = list.transfers->records[static_cast<size_t>(index)];
  const unsigned long long started = g_transferThreadsStarted.load();
  for (;;) {
    try {
      rec.thread = std::thread(transferMain, &list, index);
      g_transferThreadsStarted.fetch_add(1);
      if (traceThreads(s))
        logMessage(nullptr, -kLogDebug, "successful launch thread_num[%d] blockList_backup(%llu); Microsoft System Error Code %ld  errno: %ld, thread:%lld.",
                   index, started, 0L, 0L, 0LL);
      return true;
    } catch (const std::system_error& e) {
      // Only a passing shortage of threads is worth another try; any other error sends the block
      // back to be stored by the caller.
      const bool again = e.code() == std::errc::resource_unavailable_try_again;
      if (traceThreads(s))
        logMessage(nullptr, -kLogDebug,
                   again ? "retry blockList_backup(%llu) thread_num[%d]; Microsoft System Error Code %ld  errno: %ld."
                         : "error blockList_backup(%llu) thread_num[%d]; Microsoft System Error Code %ld  errno: %ld, thread:%lld.",
                   started, index, 0L, static_cast<long>(e.code().value()), 0LL);
      if (!again || stopRequested(s)) return false;
      std::this_thread::sleep_for(kTransferPoll);
    }
  }
}

// A new block stored on a transfer thread; the record's earlier block is
// collected first, and its failure is the file's.
int appendOnTransferThread(Settings& s, BlockList& list, size_t entryIndex, std::span<const uint8_t> bytes) {
  BlockTransfers& t = *list.transfers;
  // Stays valid through this function, since nothing in it adds to list.entries.
  const BlockListEntry& entry = list.entries[entryIndex];
  const int index = idleRecord(s, list);
  if (index < 0) {
    // No thread will store this block, so the claim must end here; the same holds for the two
    // early returns below.
    rhashtab_release(*t.table, entry.blockID);
    return platform::code(platform::Result::Cancelled);
  }
  TransferRecord& rec = t.records[static_cast<size_t>(index)];
  const bool earlierBlock = rec.thread.joinable();
  if (const int earlier = collect(list, rec); earlier != 0) {
    if (s.config.debug) logMessage(nullptr, -kLogDebug, "error encountered for thread_num[%d]", index);
    rhashtab_release(*t.table, entry.blockID);
    return earlier;
  }
  if (earlierBlock && traceThreads(s))
    logMessage(nullptr, -kLogDebug, "capturing data from returned thread_num[%d]", index);
  try {
    // The bytes must be copied: the span points into the cutter's read buffer, which is shifted
    // and refilled once this call returns.
    rec.bytes.assign(bytes.begin(), bytes.end());
  } catch (const std::bad_alloc&) {
    rhashtab_release(*t.table, entry.blockID);
    return platform::code(platform::Result::Failed);
  }
  rec.result = 0;
  rec.entryIndex = entryIndex;
  rec.entry = entry;
  rec.threadNumber = list.threadNumber + index;
  {
    std::lock_guard guard(t.lock);
    // Set before the thread exists. Set afterwards, it could overwrite the false of a thread that
    // had already finished, and the record would look busy for good.
    rec.busy = true;
  }
  if (traceThreads(s)) logMessage(nullptr, -kLogDebug, "will spawn transfer thread for thread_num[%d]", index);
  if (startTransfer(s, list, index)) return 0;
  {
    std::lock_guard guard(t.lock);
    // No thread was started to clear the flag, and the block is now stored on the calling thread
    // instead.
    rec.busy = false;
  }
  const int rc = storeAndPublish(s, *t.vaults, *t.table, index, rec.entry, rec.bytes);
  // Taken in directly, because collect skips a record that has no thread to join.
  if (rc == 0) takeStoredLength(list, entryIndex, rec.entry.storedLength);
  return rc;
}

int putTrace(Settings& s, int slot, const std::string& blockName, int threadNumber, const std::string& remoteName,
             const std::string& localPath) {
  const char* label = vault_backend_for(s.config, slot).capabilities.blockTraceLabel;
  if (label)
    logMessage(nullptr, kLogDebug, "%s      ->%s[%d] [%s]", blockName.c_str(), label, threadNumber, remoteName.c_str());
  return vault_upload(s, threadNumber, slot, localPath, remoteName, blockName);
}

}  // namespace

VaultsInUse vaultsInUseFor(const Settings& settings) {
  VaultsInUse vaults{};
  for (int slot = 0; slot < kVaultSlots; ++slot) vaults[static_cast<size_t>(slot)] = vault_slot_in_use(settings, slot);
  return vaults;
}

// Slot 0 is the local vault and gets every block when it is in use. With local-first on and slot 0
// in use, the remote slots get nothing here: with slots 0 and 2 in use the block goes to 0 only,
// and with local-first off to both.
bool blockGoesToSlot(const Settings& settings, const VaultsInUse& vaults, int slot) {
  if (slot < 0 || slot >= kVaultSlots || vaults[static_cast<size_t>(slot)] == 0) return false;
  if (slot == 0) return true;
  return !(settings.config.localfirst != 0 && slotInUse(settings, 0) && vaults[0] != 0);
}

BlockList::BlockList() = default;

BlockList::~BlockList() {
  // allocBlockList can run out of memory after setting transferThreads, leaving a positive count
  // with no records behind it.
  if (!transfers || !transfers->records) return;
  // Destroying a std::thread that is still joinable ends the process, so a list dropped early
  // waits for its transfers here. Their results are not looked at.
  for (int i = 0; i < transferThreads; ++i)
    if (std::thread& thread = transfers->records[static_cast<size_t>(i)].thread; thread.joinable()) thread.join();
}

std::unique_ptr<BlockList> allocBlockList(Settings& settings, const VaultsInUse& vaults, RHashTable& table,
                                          const std::string& displayPath, const std::string& readPath,
                                          int transferThreads, int threadNumber) {
  try {
    auto list = std::make_unique<BlockList>();
    list->displayPath = displayPath;
    list->readPath = readPath;
    // A negative request becomes 0, which means that new blocks are stored on the caller's thread
    // and no records are allocated.
    list->transferThreads = std::clamp(transferThreads, 0, kMaxTransferThreads);
    list->threadNumber = threadNumber;
    list->transfers = std::make_unique<BlockTransfers>();
    // Kept as addresses, not copies: the caller's objects must live until the list and its threads
    // are gone.
    list->transfers->settings = &settings;
    list->transfers->vaults = &vaults;
    list->transfers->table = &table;
    if (list->transferThreads > 0)
      list->transfers->records = std::make_unique<TransferRecord[]>(static_cast<size_t>(list->transferThreads));
    return list;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Can block, as the list's destructor waits for transfers still running.
void freeBlockList(std::unique_ptr<BlockList>& list) { list.reset(); }

int blockList_appendReference(BlockList& list, int64_t blockID, int64_t rh, uint64_t length) {
  try {
    // The leading 1 marks a reference, where a new block has 0. Its stored length stays 0, so
    // references add nothing to the stored totals.
    list.entries.push_back(BlockListEntry{1, blockID, rh, length, 0, Digest{}});
  } catch (const std::bad_alloc&) {
    return platform::kErrorNotEnoughMemory;
  }
  list.referencedSourceBytes += length;
  return 0;
}

// The caller must hold the table's claim on this digest. Whatever the outcome, that claim is ended
// before the call returns or by the transfer thread. With threads, 0 means only that the block was
// handed over; its own failure surfaces at a later append that reuses the record, or at the join.
int blockList_appendNew(Settings& settings, BlockList& list, const Digest& digest, int64_t rh,
                        std::span<const uint8_t> bytes) {
  const BlockListEntry entry{0, digestToID64(digest), rh, bytes.size(), 0, digest};
  try {
    list.entries.push_back(entry);
  } catch (const std::bad_alloc&) {
    rhashtab_release(*list.transfers->table, entry.blockID);
    return platform::kErrorNotEnoughMemory;
  }
  // Counted before the block is stored, so progress figures include blocks still in transfer.
  list.newSourceBytes += bytes.size();
  const size_t index = list.entries.size() - 1;
  if (list.transferThreads > 0) return appendOnTransferThread(settings, list, index, bytes);
  BlockListEntry& stored = list.entries[index];
  const int rc =
      storeAndPublish(settings, *list.transfers->vaults, *list.transfers->table, list.threadNumber, stored, bytes);
  if (rc == 0) {
    list.newStoredBytes += stored.storedLength;
    list.storedBytes += stored.storedLength;
  }
  return rc;
}

// Encrypts once for all vaults, then stores locally, then remotely, and records the rows last, so
// that no row is written for an object whose put failed. Each step runs only if those before it
// succeeded.
int blocklist_write(Settings& settings, const VaultsInUse& vaults, int threadNumber, const BlockListEntry& entry,
                    std::span<const uint8_t> bytes, uint64_t& storedLength) {
  storedLength = 0;
  const uint64_t n = g_blockCounter.fetch_add(1);
  const std::string hex = digestToHex(entry.digest);
  // One buffer per thread, so blocks encrypted at the same time never share it.
  thread_local std::vector<uint8_t> encrypted;
  int rc = LocalEncryptBuffer(settings.config, settings.secrets, bytes, encrypted, nullptr, nullptr, kUserKey,
                              settings.config.compression, hex);
  if (rc != 0) return rc;
  // Set before the puts, so it can be non-zero after a failure; callers count it only when the
  // result is 0.
  storedLength = encrypted.size();
  const bool local = blockGoesToSlot(settings, vaults, 0), remote = anyRemoteSlot(settings, vaults);
  if (!local && !remote) {
    logMessage(nullptr, kLogDebug, "blocklist_write: no vault in use for block [%s]", hex.c_str());
    return VAULT_RC_UNSUPPORTED;
  }
  if (local && (rc = storeLocal(settings, hex, encrypted)) != 0) return rc;
  if (remote && (rc = storeRemote(settings, vaults, threadNumber, hex, n, encrypted)) != 0) return rc;
  return recordBlockRows(settings, vaults, entry, storedLength);
}

int writeNewBlock(Settings& /*settings*/, const std::string& path, std::span<const uint8_t> encrypted) {
  const bool existed = platform::pathExists(path);
  if (existed) {
    logMessage(nullptr, kLogDebug, "writeNewBlock WOW! [%s] already exists", path.c_str());
    removeOwnFile(path);  // a new file, never through whatever stood there
  }
  // Create-new in both attempts: a file that appears after the check above makes the open fail and
  // is not written into. The second attempt differs only in allowing sharing.
  platform::FileHandle f = platform::VORNCreateFile(path, platform::kGenericWrite, 0, platform::kCreateNew, false);
  if (!f.valid())
    f = platform::VORNCreateFile(path, platform::kGenericWrite, platform::kFileShareRead | platform::kFileShareWrite,
                                 platform::kCreateNew, false);
  if (!f.valid()) {
    const uint32_t err = platform::getLastError();
    logMessage(nullptr, kLogDebug, "writeNewBlock error opening [%s]", path.c_str());
    return logFileOpenError(existed ? "writeNewBlock EXISTED" : "writeNewBlock", err, -5, path, "backup creating block");
  }
  // The close is part of the test, because a write error may show up only then; a partly written
  // file is removed.
  if (!f.write(encrypted.data(), encrypted.size()) || f.close() != 0) {
    // Read before the logging and the removal, which could replace the last error.
    const uint32_t err = platform::getLastError();
    logMessage(nullptr, kLogDebug, "writeNewBlock error writing [%s]", path.c_str());
    (void)f.close();  // only lets the handle go: the failure above is the one reported
    removeOwnFile(path);
    return logFileOpenError("writeNewBlock", err, -6, path, "backup writing block");
  }
  return 0;
}

int uploadBlockToVaults(Settings& settings, const VaultsInUse& vaults, int threadNumber,
                        const std::string& encryptedPath, const std::string& remoteName,
                        const std::string& blockName) {
  int result = 0;
  // Starts at 1, as the local vault got the block straight from memory. A failed put does not end
  // the loop, so the remaining slots are still tried.
  for (int slot = 1; slot < kVaultSlots; ++slot) {
    if (!blockGoesToSlot(settings, vaults, slot)) continue;
    const int rc = putTrace(settings, slot, blockName, threadNumber, remoteName, encryptedPath);
    if (vault_backend_for(settings.config, slot).capabilities.tracesPutResult)
      logMessage(nullptr, kLogDebug, "%s      %d = ->S3[%d] [%s]", blockName.c_str(), rc, threadNumber,
                 remoteName.c_str());
    result = platform::firstFailure(result, rc);
  }
  return result;
}

// Every record is joined even after one has failed, so no thread outlives the call and the lengths
// of all blocks that were stored are counted. A second call finds nothing to join and returns 0.
int joinTransferThreads(Settings& /*settings*/, BlockList& list) {
  int result = 0;
  for (int i = 0; i < list.transferThreads; ++i)
    result = platform::firstFailure(result, collect(list, list.transfers->records[static_cast<size_t>(i)]));
  return result;
}

// The number of block writes begun in this process, including those that failed, and also the
// number the next block will get.
uint64_t blockCounterValue() { return g_blockCounter.load(); }

}  // namespace vorn
