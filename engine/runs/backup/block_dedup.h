// Block de-duplication of one file version.
//
// The file is read once, in buffer loads of up to two block lengths; the
// same bytes feed the whole-file digest (the version's inodeID) and the cut,
// so the blocks recorded for an inodeID are always the bytes it was computed
// over, however the file changes meanwhile.
//
// The cut is content-defined: in each load, windows of one block length are
// looked up in the rolling-hash table at positions 0, 1, 2, ... (the weak
// checksum rolled one byte at a time, then the SHA-256 digest on a weak hit).
// A window found there becomes a reference; the bytes before it become one
// piece; with no window found, the load's first block length becomes a new
// block; the data left when the file has ended becomes a last piece. No
// window reaches beyond the data: in a short last load the window is the data.
//
// When the file is cut and every new block is stored, the version is
// recorded: its block sequence in the Inodes table of every vault its blocks
// went to, its digest in the Sums table and its row in Files (block_catalogue.h).
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "engine/foundation/keys/digests.h"
#include "engine/foundation/config/settings.h"
#include "engine/runs/backup/block_store.h"
#include "engine/runs/backup/rhashtable.h"
#include "platform/errors.h"
#include "platform/result_codes.h"

namespace vorn {

constexpr uint32_t kDedupBlockSize = 0x100000;  // 1 MiB: the window and the largest block
constexpr int64_t kEmptyFileInode = -2;

// Results of a file besides the Windows errors, SQLite codes, the block
// store's results, platform::Result::Cancelled (the cancel or fatal flag
// stopped the cut) and platform::Result::Exception.
constexpr int kDedupDigestFailed = -8;       // the whole-file digest could not be computed
constexpr int kDedupFileChanged = -9;        // the path no longer names the file scanned (warned): not read
constexpr int kDedupBadBlockSize = platform::kErrorInvalidParameter;  // a block size of 0 or above 16 MiB

// A read that changed the file's size or its modify or change time is made
// again, up to this many reads in all; then what the last one read is
// stored, with a Warning.
constexpr int kDedupReadAttempts = 3;

// What the scan saw of a file, which the read checks before it reads a
// byte: the path must still name a regular file (never through a final
// symbolic link), and that file must be the one scanned.
//
// Read live, the open file has the scanned device and inode, or it is the
// regular file that replaced it at its name in the folder scanned (renamed
// over it), opened through that folder's descriptor. Read from a
// snapshot, what is comparable differs: the copy is a device of its own
// (btrfs keeps the inode numbers of the subvolume in it), and the scan,
// which walks after the snapshot was taken, may have seen a later file at
// the path than the copy holds. So the open file must have the scanned
// inode on the copy's device (or on the scanned device: the scanned file
// itself); or else lie on the copy's device in a folder whose inode there is
// the scanned folder's (a file replaced in its folder since the snapshot:
// the copy holds an earlier whole state of it). A link in the copy can
// never lead the read to another device, nor to a file in another folder.
struct ScannedIdentity {
  bool known = false;  // false: nothing to compare (a copy the run made to read)
  bool live = true;    // read through the path scanned
  uint64_t inode = 0, device = 0;
  uint64_t folderInode = 0;  // of the folder scanned; 0 when not known
  uint64_t copyDevice = 0;   // read from a snapshot: the copy's device
};

// One file version to back up.
struct DedupRequest {
  std::string displayPath;  // the path as the catalogue names it
  std::string readPath;     // the path read (a snapshot copy, say)
  int64_t fileID = 0;
  ScannedIdentity scanned;
  // Local FILETIME values for the Files row. The modify date recorded is
  // the file's as read (its open file's), unless simulatedDate: then it is
  // modifyDate (a file whose own date cannot be trusted).
  int64_t modifyDate = 0;
  bool simulatedDate = false;
  int64_t backupDate = 0;
  uint32_t blockSize = kDedupBlockSize;
  int threadNumber = 0;     // 0 on the run's thread, else the worker's index
  int transferThreads = 0;  // N: new blocks stored on up to N threads
  bool progress = false;    // write progress rows
  bool catalogue = true;    // record the version in the databases
  // The run's figures, for the progress rows only.
  uint64_t filesTotal = 0, bytesTotal = 0, ordinal = 0, bytesDone = 0, errors = 0, transferred = 0;
  std::string stageText;
};

// A progress row of a file: its stage ("de-duping", "transferring"), the
// run's bytes done counting this file's bytes cut so far, and the bytes
// transferred counting its new blocks.
struct DedupProgress {
  const char* stage = "";
  const DedupRequest* request = nullptr;
  uint64_t bytesDone = 0;
  uint64_t transferred = 0;
};
// The rows go to the run's writer (settings.run.sinks.dedupProgress),
// installed by the session status writers; none by default.
// The bytes every cut of this process has read so far, on any thread (the
// cuts made ahead during a scan, the workers' and the run's own): the work
// a backup has done before its versions are recorded. A file read again
// counts again.
uint64_t bytesCutSoFar();

// Backs up one file version. The list's result is 0 when every block is
// stored and (with the catalogue flag) the version is recorded; otherwise
// the first failure, and nothing of the version is recorded as done. Null
// only when the list itself cannot be allocated. The version is what was
// read, with the size and dates of the open file (readFacts), so that the
// next scan compares the file with what was stored; a file that kept
// changing while read (changedWhileRead) is stored as read, with a Warning.
std::unique_ptr<BlockList> blockDifferentialBackupFile(Settings& settings, const VaultsInUse& vaults,
                                                       RHashTable& table, const DedupRequest& request);

// The inodeID of a file read on its own (SHA-256 of its bytes, folded), with
// the digest. status: 0; 1 an empty file (inodeID and digest 0); 2 it cannot
// be opened; 3 no memory; 4 a read failed; 5 the digest failed; -1 an
// exception. Every non-zero status returns 0.
int64_t computeInodeID(Settings& settings, const std::string& path, Digest& digest, bool progress, int& status);

}  // namespace vorn
