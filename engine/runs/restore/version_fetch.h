// Bringing back one backed-up file version: the blocks its inodeID names are
// fetched from the fastest vault that holds the inode, each decrypted and
// inflated on its own in memory, and joined in block order into a temporary
// file beside the target, hashed as they are written. Only a file whose
// size and whole-file SHA-256 match the catalogue's version (its Files bytes
// and Sums row) is renamed over the target: a failed or cancelled restore leaves an existing file as it was
// and never reports success.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result_codes.h"
#include "engine/foundation/config/settings.h"
#include "engine/foundation/keys/digests.h"
#include "platform/fs/file_owner.h"

namespace vorn {

struct BlockFetch;
struct RestorePlanIndex;
struct RestorePoolShare;
class RestoreHelpBoard;

// Results of restoreFile besides the Windows errors of the target's file
// operations, platform::Result::Cancelled and platform::Result::Failed (-1, no
// vault in use holds the inode).
constexpr int kRestoreNoBlockList = -2;    // the inode's block list cannot be read
constexpr int kRestoreBlockFailed = -3;    // a block could not be fetched or decrypted
constexpr int kRestoreWriteFailed = -7;    // the temporary file could not be written
constexpr int kRestoreMismatch = -9;       // size or digest differ from the catalogue's version

// The run's figures that progress rows show, kept by restoreFiles.
struct RestoreCounters {
  uint64_t totalCount = 0, totalBytes = 0;  // versions and links, their bytes
  uint64_t number = 0;                      // this version's number
  uint64_t bytesRestored = 0;               // before this version
  uint64_t transferred = 0;                 // bytes fetched from vaults, added to
  uint64_t errors = 0;
  uint64_t restored = 0;                    // versions written whole; set for the run's last figures
};

// One version to bring back.
struct VersionToRestore {
  std::string target;       // the checked path to write
  // The target's folder, open: the file is made and named relative to it
  // (platform::PendingFile::openIn). None: the folder is found by its path.
  std::shared_ptr<const platform::OpenFolder> folder;
  std::string displayName;  // the catalogue path, for messages
  int64_t inodeID = 0;
  Digest digest{};          // whole-file SHA-256 of the version (zero for an empty file)
  uint64_t bytes = 0;
  int64_t modifyTime = 0;   // local FILETIME of the catalogue; 0 keeps the time of writing
  platform::FileOwnership ownership;  // what to give back (restore_ownership.h); none keeps 0600
};

// A progress row of a restore: stage, the run's counters, the item, its
// block count and the block in hand, the version's bytes.
struct RestoreProgress {
  const char* stage = "";
  const RestoreCounters* counters = nullptr;
  std::string_view itemName;
  uint64_t blocks = 0, block = 0, itemBytes = 0;
  bool force = false;
};
// Written by the run's writer (settings.run.sinks.restoreProgress),
// installed by the session status writers; none by default.
void reportRestoreProgress(Settings& settings, const RestoreProgress& progress);

// The vault slots in use in the order a restore asks them: the fastest
// measured download first, ties in slot order (the local vault first).
// Measured once per run, so every block of the run asks the same way.
std::vector<int> restoreSlotOrder(Settings& settings);

// The vault slot that serves an inode: the first slot of the order that
// holds it. -1 when no vault in use holds it.
int chooseRestoreSlot(Settings& settings, const std::vector<int>& order, int64_t inodeID);

// The slot that serves the version and its block list with each block's
// digest and object path; an empty file has neither (slot -1, no blocks).
// 0, or platform::Result::Failed / kRestoreNoBlockList (logged with the display
// name). Reads the vault databases, and for the local vault checks that its
// folder still holds the blocks (else a remote slot that holds the version
// serves it, logged): a run plans its versions up front.
// With an index (restore_plan_index.h) the slots it read are answered from
// it; anything it cannot answer whole is asked of the databases.
[[nodiscard]] int planVersionBlocks(Settings& settings, const std::vector<int>& order, const VersionToRestore& version, int& slot,
                      std::vector<BlockFetch>& blocks, const RestorePlanIndex* index = nullptr);

// Restores a planned version on the calling thread, as restoreFile does,
// its blocks fetched one after the other and written straight into the
// temporary file (no plain copies in the cache). thread is the caller's
// restore thread number. 0, or the failure (logged with the display name).
[[nodiscard]] int restorePlannedFile(Settings& settings, const VersionToRestore& version, int slot, std::vector<BlockFetch>& blocks,
                       int thread, RestoreCounters& counters, double& seconds);
// The same with the blocks fetched on the share's restore threads and
// joined in block order as they arrive (restore_threads.h): for a version of
// many blocks. Versions restored side by side each have a share of their
// own; with a board, idle restore threads help fetch the blocks as well.
[[nodiscard]] int restorePlannedFileOnThreads(Settings& settings, const VersionToRestore& version, int slot,
                                              std::vector<BlockFetch>& blocks, const RestorePoolShare& share,
                                              RestoreCounters& counters, double& seconds,
                                              RestoreHelpBoard* board = nullptr);

// Restores the version into version.target. 0, or the failure (logged with
// the display name). seconds receives the time taken, vaultMask the bit of
// the slot read.
[[nodiscard]] int restoreFile(Settings& settings, const VersionToRestore& version, RestoreCounters& counters, double& seconds,
                uint64_t& vaultMask);

}  // namespace vorn
