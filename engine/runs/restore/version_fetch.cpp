#include "platform/result_codes.h"
#include "engine/runs/restore/version_fetch.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "engine/foundation/catalogue/vault_db.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/time/file_time.h"
#include "engine/runs/backup/block_dedup.h"
#include "engine/runs/format/part_files.h"
#include "engine/runs/restore/restore_ownership.h"
#include "engine/runs/restore/restore_plan_index.h"
#include "engine/runs/restore/restore_threads.h"
#include "engine/vaults/slots/vault_slots.h"
#include "platform/errors.h"
#include "platform/fs/file_restore.h"
#include "platform/fs/folder_nofollow.h"
#include "platform/fs/file_sync.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {


std::string blockSource(const Settings& s, int slot, const std::string& hex) {
  const std::string& folder = s.config.remotePaths[kRpVault];
  return vault_slot_path(s.config, slot, folder.empty() ? hex : folder + "/" + hex);
}

// The file a version is written into before it takes its target's place
// (platform::PendingFile), and what has gone into it: never more than the
// version's size, hashed as it is written. A version of one block whose
// plain bytes are the whole file is not hashed again: the fetch checked
// those very bytes against the block's digest, which is then the file's.
struct TempVersion {
  platform::PendingFile out;
  Sha256Stream digest;
  uint64_t written = 0;
  const Digest* onlyBlock = nullptr;  // the digest of the version's one block
  bool wholeBlock = false;            // the file is that block's bytes, whole
};

// A version that replaces a file takes a part name beside it until it is
// whole (part_files.h): a restore killed then leaves a complete copy there,
// which the next engine of the program folder removes.
int openTemp(const Settings& s, const VersionToRestore& v, TempVersion& t) {
  auto partName = [&s](const std::string& target) { return partPathBeside(s.config, s.run, target); };
  const uint32_t rc = v.folder != nullptr ? t.out.openIn(*v.folder, v.target, partName) : t.out.open(v.target, partName);
  if (rc != 0) {
    logMessage(v.displayName.c_str(), kLogError, "could not create [%s] to restore [%s] (error %u)",
               t.out.name().c_str(), v.displayName.c_str(), rc);
    return static_cast<int>(rc);
  }
  return 0;
}

// Whether a block's bytes are all zeros. The first byte answers for almost
// every block of data; the rest is compared with itself one byte on, at the
// speed of memory.
bool allZeros(const void* bytes, size_t size) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  return size > 0 && p[0] == 0 && std::memcmp(p, p + 1, size - 1) == 0;
}

// A block of zeros is left a hole in the file (a sparse file comes back
// sparse); every other block is written.
int appendPlain(const VersionToRestore& v, TempVersion& t, const void* bytes, size_t size) {
  const size_t take = static_cast<size_t>(std::min<uint64_t>(size, v.bytes - std::min(v.bytes, t.written)));
  if (take == 0) return 0;
  const bool wholeBlock = t.onlyBlock != nullptr && t.written == 0 && take == size && take == v.bytes;
  const bool placed = allZeros(bytes, take) ? t.out.skip(take) : t.out.write(bytes, take);
  if (!placed || (!wholeBlock && !t.digest.update(bytes, take))) return kRestoreWriteFailed;
  t.wholeBlock = wholeBlock;
  t.written += take;
  return 0;
}

// Only blocks checked against their digests reach the file (restore_threads.h).
void expectBlocks(TempVersion& t, const std::vector<BlockFetch>& blocks) {
  t.onlyBlock = blocks.size() == 1 ? &blocks.front().digest : nullptr;
}

// Catalogue dates are local FILETIME values; the file system keeps UTC.
// A mode or owner that cannot be given is said; the content, checked, is
// restored all the same.
void setKeptAttributes(const VersionToRestore& v, platform::PendingFile& file) {
  if (const uint32_t rc = setPendingFileOwnership(file, v.ownership); rc != 0)
    logMessage(v.displayName.c_str(), kLogWarning,
               "could not give [%s] its backed-up mode, owner and group (error %u); its content is restored",
               v.target.c_str(), rc);
  if (v.modifyTime > 0) {
    const int64_t offset = toLocalFileTime(v.modifyTime) - v.modifyTime;
    const int64_t utc = v.modifyTime - offset;
    if (const uint32_t rc = file.setModifyTime(posixSecondsFromFileTime(utc), (utc % 10000000) * 100); rc != 0)
      logMessage(v.displayName.c_str(), kLogWarning,
                 "could not give [%s] its backed-up modification time (error %u); its content is restored",
                 v.target.c_str(), rc);
  }
}

// Puts the version's file in the target's place only when rc is 0 and size
// and digest are the catalogue's; else the target is left as it was. A file
// that replaces one already there is flushed before it takes its place, so
// that a crash leaves the old file or the new one; a new file is not: a
// crash can lose it, never another.
int finishVersion(const VersionToRestore& v, TempVersion& t, int rc) {
  Digest got{};
  if (rc == 0 && t.wholeBlock) got = *t.onlyBlock;
  if (rc == 0 && t.written > 0 && !t.wholeBlock && !t.digest.finish(got)) rc = kRestoreWriteFailed;
  if (rc == 0 && (t.written != v.bytes || got != v.digest)) {
    logMessage(v.displayName.c_str(), kLogError,
               "restored [%s] does not match its backed-up version (%llu of %llu bytes, or its SHA-256 differs); the "
               "target is left as it was",
               v.displayName.c_str(), static_cast<unsigned long long>(t.written),
               static_cast<unsigned long long>(v.bytes));
    rc = kRestoreMismatch;
  }
  bool replaced = false;
  if (rc == 0) {
    setKeptAttributes(v, t.out);
    if (const uint32_t e = t.out.commit(replaced); e != 0) rc = static_cast<int>(e);
  }
  if (rc != 0) {
    const std::string name = t.out.name();
    t.out.abandon();
    if (rc == kRestoreWriteFailed)
      logMessage(v.displayName.c_str(), kLogError, "could not write [%s] while restoring [%s]", name.c_str(),
                 v.displayName.c_str());
    return rc;
  }
  // The restored file has its name; a folder that cannot be flushed may
  // still lose it in a crash, which the restore reports.
  if (replaced)
    if (const uint32_t e = v.folder != nullptr ? platform::syncOpenFolder(*v.folder)
                                               : platform::syncDirectory(platform::parentOf(v.target));
        e != 0) {
      logMessage(v.displayName.c_str(), kLogError, "could not write [%s] while restoring [%s]",
                 platform::parentOf(v.target).c_str(), v.displayName.c_str());
      return static_cast<int>(e);
    }
  return 0;
}

int elapsed(std::chrono::steady_clock::time_point start, double& seconds, int rc) {
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return rc;
}

}  // namespace

void reportRestoreProgress(Settings& settings, const RestoreProgress& progress) {
  if (RestoreProgressWriter w = settings.run.sinks.restoreProgress) w(settings, progress);
}

std::vector<int> restoreSlotOrder(Settings& settings) {
  std::vector<int> order;
  for (int slot = 0; slot < kVaultSlots; ++slot)
    if (vault_slot_in_use(settings, slot)) order.push_back(slot);
  // The first holder serves when no measured speed is higher.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return settings.run.mbpsDown[static_cast<size_t>(a)] > settings.run.mbpsDown[static_cast<size_t>(b)];
  });
  return order;
}

namespace {

int chooseSlot(Settings& settings, const std::vector<int>& order, int64_t inodeID, const RestorePlanIndex* index) {
  for (int slot : order) {
    if (index != nullptr && planIndexHasSlot(*index, slot)) {
      if (planIndexHoldsInode(*index, slot, inodeID)) return slot;
      continue;
    }
    int found = 0;
    if (isInodeInVDB(settings.catalogues, inodeID, found, slot) == 0 && found != 0) return slot;
  }
  return -1;
}

}  // namespace

int chooseRestoreSlot(Settings& settings, const std::vector<int>& order, int64_t inodeID) {
  return chooseSlot(settings, order, inodeID, nullptr);
}

namespace {

// The block list from the index when it holds the inode's map whole.
bool indexedVersionBlocks(const Settings& s, const RestorePlanIndex* index, const VersionToRestore& v, int slot,
                          std::vector<BlockFetch>& out) {
  std::vector<int64_t> ids;
  std::vector<Digest> digests;
  if (index == nullptr || !planIndexHasSlot(*index, slot) || !planIndexBlocks(*index, slot, v.inodeID, ids, digests))
    return false;
  out.resize(ids.size());
  for (size_t j = 0; j < ids.size(); ++j) {
    out[j].blockID = ids[j];
    out[j].digest = digests[j];
    out[j].source = blockSource(s, slot, digestToHex(digests[j]));
  }
  return true;
}

// The block list of the inode with each block's digest and paths. 0, or the
// failure (logged).
int listVersionBlocks(Settings& s, const VersionToRestore& v, int slot, std::vector<BlockFetch>& out,
                      const RestorePlanIndex* index) {
  if (indexedVersionBlocks(s, index, v, slot, out)) return 0;
  const char* name = v.displayName.c_str();
  std::vector<int64_t> ids;
  if (getInodeBlocksFromVDB(s.catalogues, v.inodeID, ids, slot) != 0 || ids.empty()) {
    logMessage(name, kLogError, "failure (a) to find file block [%lld] to restore, please synchronize remote storage",
               static_cast<long long>(v.inodeID));
    return kRestoreNoBlockList;
  }
  out.resize(ids.size());
  for (size_t j = 0; j < ids.size(); ++j) {
    DigestWords words{};
    if (getBlockIDSumFromVDB(s.catalogues, words, ids[j], slot) != 0) {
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
  }
  return 0;
}

bool localBlocksPresent(const std::vector<BlockFetch>& blocks) {
  for (const BlockFetch& b : blocks)
    if (!platform::pathExists(b.source)) return false;
  return true;
}

}  // namespace

int restorePlannedFile(Settings& settings, const VersionToRestore& version, int slot, std::vector<BlockFetch>& blocks,
                       int thread, RestoreCounters& counters, double& seconds) {
  const auto start = std::chrono::steady_clock::now();
  TempVersion t;
  if (const int rc = openTemp(settings, version, t); rc != 0) return elapsed(start, seconds, rc);
  expectBlocks(t, blocks);
  reportRestoreProgress(settings, {"transferring", &counters, version.displayName, blocks.size(), 0, version.bytes, false});
  const int rc = fetchBlocksInOrder(settings, thread, slot, version.displayName, blocks, counters,
                                    [&](const std::vector<uint8_t>& plain) {
                                      return appendPlain(version, t, plain.data(), plain.size());
                                    });
  return elapsed(start, seconds, finishVersion(version, t, rc));
}

int planVersionBlocks(Settings& settings, const std::vector<int>& order, const VersionToRestore& version, int& slot,
                      std::vector<BlockFetch>& blocks, const RestorePlanIndex* index) {
  blocks.clear();
  slot = -1;
  if (version.inodeID == kEmptyFileInode) return 0;
  slot = chooseSlot(settings, order, version.inodeID, index);
  if (slot < 0) {
    logMessage(version.displayName.c_str(), kLogError, "could not find blocks for inode [%lld] to restore",
               static_cast<long long>(version.inodeID));
    return platform::code(platform::Result::Failed);
  }
  const int rc = listVersionBlocks(settings, version, slot, blocks, index);
  if (rc != 0 || slot != 0) return rc;
  // The local vault's catalogue names blocks its folder no longer holds (the
  // folder is gone or was emptied): a remote vault that holds the version
  // serves it. Without one, the local fetch reports what is missing; with no
  // remote vault at all, the blocks are not looked for here.
  std::vector<int> remote = order;
  remote.erase(std::remove(remote.begin(), remote.end(), 0), remote.end());
  if (remote.empty() || localBlocksPresent(blocks)) return rc;
  const int other = chooseSlot(settings, remote, version.inodeID, index);
  if (other < 0) return rc;
  logMessage(version.displayName.c_str(), kLogWarning,
             "blocks of [%s] are missing from the local vault folder [%s]; restoring it from %s",
             version.displayName.c_str(), settings.config.vault.c_str(),
             settings.config.rname[static_cast<size_t>(other)].c_str());
  slot = other;
  return listVersionBlocks(settings, version, slot, blocks, index);
}

int restorePlannedFileOnThreads(Settings& settings, const VersionToRestore& version, int slot,
                                std::vector<BlockFetch>& blocks, const RestorePoolShare& share,
                                RestoreCounters& counters, double& seconds, RestoreHelpBoard* board) {
  const auto start = std::chrono::steady_clock::now();
  TempVersion t;
  if (const int rc = openTemp(settings, version, t); rc != 0) return elapsed(start, seconds, rc);
  expectBlocks(t, blocks);
  reportRestoreProgress(settings, {"transferring", &counters, version.displayName, blocks.size(), 0, version.bytes, false});
  size_t joined = 0;
  const int rc = fetchBlocksOnThreads(
      settings, share, slot, version.displayName, blocks, counters,
      [&](const std::vector<uint8_t>& plain) {
        reportRestoreProgress(
            settings, {"assembling", &counters, version.displayName, blocks.size(), joined++, version.bytes, false});
        return appendPlain(version, t, plain.data(), plain.size());
      },
      board);
  return elapsed(start, seconds, finishVersion(version, t, rc));
}

int restoreFile(Settings& settings, const VersionToRestore& version, RestoreCounters& counters, double& seconds,
                uint64_t& vaultMask) {
  const auto start = std::chrono::steady_clock::now();
  vaultMask = 0;
  int slot = -1;
  std::vector<BlockFetch> blocks;
  if (const int rc = planVersionBlocks(settings, restoreSlotOrder(settings), version, slot, blocks); rc != 0)
    return elapsed(start, seconds, rc);
  if (slot >= 0) vaultMask = uint64_t{1} << slot;
  const int rc = restorePlannedFileOnThreads(settings, version, slot, blocks, wholeRestorePool(), counters, seconds);
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return rc;
}

}  // namespace vorn
