// The block list of one file version and the store of its new blocks.
//
// The de-duplication appends the file's blocks in order: a reference names a
// block that is already stored; a new block is compressed and encrypted in
// memory, written into the local vault and put to every remote vault in use,
// recorded in the Blocks table of each vault it went to, and only then
// enters the rolling-hash table, so that no file ever refers to a block that
// is not stored. A file cut on the run's own thread stores its new blocks on
// up to N transfer threads while the cutting goes on; a file in a worker
// stores them on the worker's thread.
//
// Names of a block with digest d (h = the 64 lower-case hex digits of d):
//   local vault object:  <INI vault>/<vault path>/h
//   remote object:       <vault path>/h
//   cache copy:          <INI cache>/h_<n>.enc (only while remote puts need
//                        a file to read; n counts the process's new blocks)
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/result_codes.h"
#include "engine/foundation/keys/digests.h"
#include "engine/foundation/config/settings.h"
#include "engine/runs/backup/rhashtable.h"
#include "platform/fs/files.h"

namespace vorn {

// The vaults of a run: entry 0 is the local vault (INI dolocal), entries 1
// to 7 the remote slots that are in use. Non-zero means in use.
using VaultsInUse = std::array<int32_t, kVaultSlots>;

// The vaults in use for this run (vault_slot_in_use of each slot).
VaultsInUse vaultsInUseFor(const Settings& settings);
// Does a new block go to this slot now? The local vault when in use; a
// remote slot in use unless the run stores locally first (INI localfirst
// and dolocal), when remote vaults get their blocks from the vault
// synchronisation after the run. The same slots get the catalogue rows.
bool blockGoesToSlot(const Settings& settings, const VaultsInUse& vaults, int slot);

constexpr int kMaxTransferThreads = 32;

// Results of the block store besides the Windows errors, the vault codes and
// platform::Result::Cancelled; platform::Result::Failed (-1).
constexpr int kBlockStoreCacheWrite = -2;
constexpr int kBlockStoreLocalCopy = -3;

struct BlockListEntry {
  uint8_t reference = 0;  // 0 new block, 1 reference
  int64_t blockID = 0;
  int64_t rh = 0;
  uint64_t sourceLength = 0;  // plain bytes
  uint64_t storedLength = 0;  // encrypted object; 0 for a reference
  Digest digest{};            // of the plain bytes; zero for a reference
};

// The transfer threads of a list and the run state they use: private to
// block_store.cpp.
struct BlockTransfers;

struct BlockList {
  BlockList();
  ~BlockList();  // joins any transfer thread still running
  BlockList(const BlockList&) = delete;
  BlockList& operator=(const BlockList&) = delete;

  int result = 0;  // 0, or the first failure of the file
  std::string displayPath, readPath;
  int64_t inodeID = 0;
  uint64_t sourceBytes = 0;     // bytes read from the file
  uint64_t newStoredBytes = 0;  // stored lengths of the new blocks
  uint64_t storedBytes = 0;     // stored lengths of all entries (= newStoredBytes)
  int64_t modifyDate = 0;       // local FILETIME: of the file read (readFacts), unless simulated
  // fstat of the file that was read, taken before its first byte was read.
  platform::FileInfo readFacts;
  bool changedWhileRead = false;  // the facts after the last read differed: the bytes may mix two states
  const char* replacedBy = nullptr;  // with kDedupFileChanged: what the path named instead of the file scanned
  Digest fileDigest{};  // of the whole file as read; zero for an empty file
  double savings = 0, elapsedSeconds = 0;
  std::vector<BlockListEntry> entries;
  uint64_t newSourceBytes = 0, referencedSourceBytes = 0;
  int transferThreads = 0;  // N; 0 stores on the calling thread
  int threadNumber = 0;     // the caller's: 0 on the run's thread, else the worker's index

  std::unique_ptr<BlockTransfers> transfers;  // never null in a list from allocBlockList
};

// A new list for one file, or null when it cannot be allocated. The transfer
// thread count is limited to kMaxTransferThreads.
std::unique_ptr<BlockList> allocBlockList(Settings& settings, const VaultsInUse& vaults, RHashTable& table,
                                          const std::string& displayPath, const std::string& readPath,
                                          int transferThreads, int threadNumber);
void freeBlockList(std::unique_ptr<BlockList>& list);

// Appends a reference to a stored block. 0 or 8 (no memory).
[[nodiscard]] int blockList_appendReference(BlockList& list, int64_t blockID, int64_t rh, uint64_t length);

// Appends a new block that the caller has claimed in the table, and stores
// it (now, or on a transfer thread). The claim always ends: published once
// stored everywhere, released when the store fails. 0 or the failure, which
// for a transfer thread may be one of an earlier block of the list.
[[nodiscard]] int blockList_appendNew(Settings& settings, BlockList& list, const Digest& digest, int64_t rh,
                        std::span<const uint8_t> bytes);

// Encrypts one block and stores it in every vault it goes to, then records
// it in those vaults' Blocks tables. 0 or the failure; storedLength is the
// encrypted object's size.
[[nodiscard]] int blocklist_write(Settings& settings, const VaultsInUse& vaults, int threadNumber, const BlockListEntry& entry,
                    std::span<const uint8_t> bytes, uint64_t& storedLength);

// Writes an encrypted block into the cache for the remote puts. 0 or the
// code of logFileOpenError.
[[nodiscard]] int writeNewBlock(Settings& settings, const std::string& path, std::span<const uint8_t> encrypted);

// Puts an encrypted block file to every remote slot it goes to, each slot
// tried whatever the others did. 0 when every put worked, else the result of
// the first slot that failed: results are never added, since two failures
// could add up to a third code or to 0.
[[nodiscard]] int uploadBlockToVaults(Settings& settings, const VaultsInUse& vaults, int threadNumber,
                        const std::string& encryptedPath, const std::string& remoteName,
                        const std::string& blockName);

// Waits for every transfer thread of the list and takes in its stored
// length. 0, or the first failed store in the order of the records.
[[nodiscard]] int joinTransferThreads(Settings& settings, BlockList& list);

// The process's count of block stores begun (it numbers the cache copies).
uint64_t blockCounterValue();

}  // namespace vorn
