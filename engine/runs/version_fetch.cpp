/*
 * Restores one backed-up version of a file from a vault to its target path. restoreFile picks a
 * slot that holds the inode, lists the blocks from that slot's database and has them downloaded
 * into cache files; writeVersion then joins these into a temporary file and renames it over the
 * target once size and digest agree. The BlockFetch list carries the digests, sources and cache
 * paths from step to step, and the clean-up after a failed download or an early end of the joining
 * works from it too. A version with the inode kEmptyFileInode skips the vault and goes straight to
 * the writing.
 */
#include "engine/runs/version_fetch.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "engine/foundation/catalogue/vault_db.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/time/file_time.h"
#include "engine/runs/block_dedup.h"
#include "engine/runs/restore_threads.h"
#include "engine/vaults/vault_slots.h"
#include "platform/errors.h"
#include "platform/file_handle.h"
#include "platform/file_restore.h"
#include "platform/file_sync.h"
#include "platform/files.h"

namespace vorn {

namespace {

// Null until setRestoreProgressWriter is called, and reports are dropped while it is. Atomic, so
// that it can be set while another thread reports.
std::atomic<RestoreProgressWriter> g_progressWriter{nullptr};

// A block's plain bytes are at most one block of the largest size the cut
// allows.
constexpr uint64_t kPlainBlockCap = uint64_t{16} << 20;

bool stopped(const Settings& s) { return s.run.cancelFlag.load() != 0 || s.run.fatalFlag.load() != 0; }

// Slot 0 gives a file system path under the local vault, the other slots a name with "/" between
// folder and block. With folder "f" and hex "ab12" a remote source is "f/ab12"; without a folder
// it is "ab12", with no leading slash.
std::string blockSource(const Settings& s, int slot, const std::string& hex) {
  const std::string& folder = s.remotePaths[kRpVault];
  if (slot == 0) return platform::joinPath(folder.empty() ? s.vault : platform::joinPath(s.vault, folder), hex);
  return folder.empty() ? hex : folder + "/" + hex;
}

// The block list of the inode with each block's digest and paths. 0, or the
// failure (logged).
int listBlocks(Settings& s, const VersionToRestore& v, int slot, std::vector<BlockFetch>& out) {
  const char* name = v.displayName.c_str();
  std::vector<int64_t> ids;
  // restoreFile keeps kEmptyFileInode away from here, so an inode that arrives must have at least
  // one block: an empty list is as much a failure as a failed query.
  if (getInodeBlocksFromVDB(s, v.inodeID, ids, slot) != 0 || ids.empty()) {
    logMessage(name, kLogError, "failure (a) to find file block [%lld] to restore, please synchronize remote storage",
               static_cast<long long>(v.inodeID));
    return kRestoreNoBlockList;
  }
  out.resize(ids.size());
  for (size_t j = 0; j < ids.size(); ++j) {
    DigestWords words{};
    if (getBlockIDSumFromVDB(s, words, ids[j], slot) != 0) {
      logMessage(name, kLogError,
                 "failure (b-1) to find block %lld [%zu of %zu] in DB %d for inodeID %lld to restore, please "
                 "synchronize storage",
                 static_cast<long long>(ids[j]), j, ids.size(), slot, static_cast<long long>(v.inodeID));
      return kRestoreNoBlockList;
    }
    BlockFetch& b = out[j];
    b.blockID = ids[j];
    b.digest = wordsToDigest(words);
    const std::string hex = digestToHex(b.digest);
    b.source = blockSource(s, slot, hex);
    // The position keeps the names apart when a file holds the same block twice: at positions 0
    // and 3 it becomes hex_0 and hex_3. With one shared name, assemble would remove the file after
    // its first use and fail at the second.
    b.cachePath = platform::joinPath(s.cache, hex + "_" + std::to_string(j));
  }
  return 0;
}

// Joins the plain block files in order into the open temporary file, never
// beyond the version's size, and hashes what it writes.
int assemble(Settings& s, const VersionToRestore& v, std::vector<BlockFetch>& blocks, platform::FileHandle& out,
             Sha256Stream& digest, uint64_t& written, RestoreCounters& counters) {
  for (size_t j = 0; j < blocks.size(); ++j) {
    if (stopped(s)) return platform::kResultCancelled;
    reportRestoreProgress(s, {"assembling", &counters, v.displayName, blocks.size(), j, v.bytes, false});
    std::string bytes;
    const uint32_t rc = platform::readWholeFile(blocks[j].cachePath, bytes, kPlainBlockCap);
    // Removed before the read's result is checked, so that a failed read leaves nothing behind,
    // and the cache shrinks while the output grows.
    platform::removeFile(blocks[j].cachePath);
    if (rc != 0) return static_cast<int>(rc);
    // The inner min keeps the unsigned subtraction from wrapping. With a version of 10 bytes, 8
    // written and a block of 5, take is min(5, 10 - 8) = 2; once all 10 are written it is 0.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(bytes.size(), v.bytes - std::min(v.bytes, written)));
    // The loop goes on instead of ending here, so that the cache files of the remaining blocks are
    // still removed.
    if (take == 0) continue;
    if (!out.write(bytes.data(), take) || !digest.update(bytes.data(), take)) return kRestoreWriteFailed;
    written += take;
  }
  return 0;
}

// Catalogue dates are local FILETIME values; the file system keeps UTC.
void setKeptAttributes(const VersionToRestore& v, const std::string& path) {
  if (v.mode != 0) platform::setPermissionBits(path, v.mode);
  if (v.modifyTime > 0) {
    // The stored time is already local; it is converted once more just to learn the zone's offset.
    // One hour east of UTC, a stored 12:00 becomes 13:00, the offset is one hour and the result
    // 11:00 UTC.
    const int64_t offset = toLocalFileTime(v.modifyTime) - v.modifyTime;
    const int64_t utc = v.modifyTime - offset;
    // FILETIME counts steps of 100 ns, so the remainder of 10,000,000 is the part below a second:
    // 1234567 steps give 123456700 ns.
    platform::setModifyTime(path, posixSecondsFromFileTime(utc), (utc % 10000000) * 100);
  }
}

// The fetched version in a temporary file beside the target, renamed over it
// only when size and digest are the catalogue's. A file that replaces one
// already there is flushed before the rename, so that a crash leaves the old
// file or the new one; a new file is not: a crash can lose it, never another.
int writeVersion(Settings& s, const VersionToRestore& v, std::vector<BlockFetch>& blocks, RestoreCounters& counters) {
  // Beside the target, so that the rename stays within one file system and replaces the target in
  // one step.
  const std::string temp = platform::tempPathBeside(v.target);
  const bool replacing = platform::statPath(v.target).exists;
  platform::FileHandle out;
  // Created for the owner alone, so that others can't read the content while it is being written.
  // setKeptAttributes sets the version's own mode later; a version with mode 0 keeps 0600.
  if (const uint32_t rc = out.open(temp, platform::OpenMode::kCreateNew, 0600); rc != 0) {
    logMessage(v.displayName.c_str(), kLogError, "could not create [%s] to restore [%s] (error %u)", temp.c_str(),
               v.displayName.c_str(), rc);
    return static_cast<int>(rc);
  }
  Sha256Stream digest;
  uint64_t written = 0;
  int rc = assemble(s, v, blocks, out, digest, written, counters);
  // Catches the cache files that assemble did not reach because of a cancel or a failure.
  for (const BlockFetch& b : blocks) platform::removeFile(b.cachePath);
  if (rc == 0 && replacing && !out.sync()) rc = kRestoreWriteFailed;
  // A delayed write error may surface at the close, so it counts as a failed write, but it doesn't
  // replace an earlier error.
  if (out.close() != 0 && rc == 0) rc = kRestoreWriteFailed;
  Digest got{};
  if (rc == 0 && written > 0 && !digest.finish(got)) rc = kRestoreWriteFailed;
  if (rc == 0 && (written != v.bytes || got != v.digest)) {
    logMessage(v.displayName.c_str(), kLogError,
               "restored [%s] does not match its backed-up version (%llu of %llu bytes, or its SHA-256 differs); the "
               "target is left as it was",
               v.displayName.c_str(), static_cast<unsigned long long>(written),
               static_cast<unsigned long long>(v.bytes));
    rc = kRestoreMismatch;
  }
  if (rc == 0) {
    // Set after the close, since later writes would change the modify time, and before the rename,
    // so that the target does not appear with a temporary mode or date.
    setKeptAttributes(v, temp);
    if (const uint32_t e = platform::renamePath(temp, v.target); e != 0) rc = static_cast<int>(e);
  }
  if (rc != 0) {
    platform::removeFile(temp);
    if (rc == kRestoreWriteFailed)
      logMessage(v.displayName.c_str(), kLogError, "could not write [%s] while restoring [%s]", temp.c_str(),
                 v.displayName.c_str());
    return rc;
  }
  // The flush of the file covers its content; the rename is an entry in the parent folder, which
  // needs a flush of its own.
  if (replacing) platform::syncDirectory(platform::parentOf(v.target));
  return 0;
}

}  // namespace

void setRestoreProgressWriter(RestoreProgressWriter writer) { g_progressWriter.store(writer); }

// The pointer is loaded once and the copy is both tested and called, so a change to null in
// between can't cause a null call.
void reportRestoreProgress(Settings& settings, const RestoreProgress& progress) {
  if (RestoreProgressWriter w = g_progressWriter.load()) w(settings, progress);
}

// Returns the slot in use that holds the inode and has the highest measured download speed, or -1.
// A slot whose query fails counts as not holding it. Holders with speeds 0, 40 and 25 give the
// second; at equal speeds the lowest slot wins.
int chooseRestoreSlot(Settings& settings, int64_t inodeID) {
  int chosen = -1;
  double best = 0;
  for (int slot = 0; slot < kVaultSlots; ++slot) {
    if (!vault_slot_in_use(settings, slot)) continue;
    int found = 0;
    if (isInodeInVDB(settings, inodeID, found, slot) != 0 || found == 0) continue;
    const double speed = settings.run.mbpsDown[static_cast<size_t>(slot)];
    // The first holder serves when no measured speed is higher.
    if (chosen < 0 || speed > best) {
      chosen = slot;
      best = speed;
    }
  }
  return chosen;
}

// Each return goes through finish, so seconds is set on failures too. vaultMask stays 0 when no
// vault was needed or none was found.
int restoreFile(Settings& settings, const VersionToRestore& version, RestoreCounters& counters, double& seconds,
                uint64_t& vaultMask) {
  const auto start = std::chrono::steady_clock::now();
  auto finish = [&](int rc) {
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return rc;
  };
  vaultMask = 0;
  std::vector<BlockFetch> blocks;
  if (version.inodeID != kEmptyFileInode) {
    const int slot = chooseRestoreSlot(settings, version.inodeID);
    if (slot < 0) {
      logMessage(version.displayName.c_str(), kLogError, "could not find blocks for inode [%lld] to restore",
                 static_cast<long long>(version.inodeID));
      return finish(kRestoreNoVault);
    }
    // Set before the blocks are listed, so that a failed attempt also names the vault it used:
    // slot 2 gives mask 4.
    vaultMask = uint64_t{1} << slot;
    if (const int rc = listBlocks(settings, version, slot, blocks); rc != 0) return finish(rc);
    const int rc = downloadInodeBlocks(settings, slot, version.displayName, version.bytes, blocks, counters);
    if (rc != 0) {
      // writeVersion won't run after a failed download, so the blocks that did arrive are removed
      // here.
      for (const BlockFetch& b : blocks) platform::removeFile(b.cachePath);
      return finish(rc);
    }
  }
  return finish(writeVersion(settings, version, blocks, counters));
}

}  // namespace vorn
