#include "engine/runs/backup/block_dedup.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "engine/foundation/config/file_facts.h"
#include "engine/foundation/config/stop_request.h"
#include "engine/foundation/log/caught_exception.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/time/file_time.h"
#include "engine/runs/backup/block_catalogue.h"
#include "engine/runs/format/local_transforms.h"
#include "engine/runs/backup/rolling_checksum.h"
#include "engine/runs/backup/window_search.h"
#include "platform/fs/create_file.h"
#include "platform/errors.h"

namespace vorn {

namespace {

constexpr size_t kInodeReadStep = 0x400000;

// The process's: the status rows read only its growth over a stage, so no run needs a count of its own.
// Every byte the cuts of this process have read, on whichever thread.
std::atomic<uint64_t> g_bytesCut{0};

// Where in the cut a piece is appended; each place has its own failure texts
// for the append of a reference, the claim of a new block and the append of
// a new block.
struct Site {
  const char* reference;
  const char* claim;
  const char* store;
  bool lastPiece;
};
constexpr Site kEmptySite{"[*1] Error finding changes to file. src[%s] error[%d]",
                          "[*2] Error finding changes to file. src[%s] error[%d]",
                          "[*3] Error finding changes to file. src[%s] error[%d]", false};
constexpr Site kWindowAtStart{"[4] Error finding changes to file. src[%s] error[%d]", nullptr, nullptr, false};
constexpr Site kBeforeWindow{"[5] Error finding changes to file. src[%s] error[%d]",
                             "[6] Error finding changes to file. src[%s] error[%d]",
                             "[7] Error finding changes to file. src[%s] error[%d]", false};
constexpr Site kWindowLater{"[8] Error finding changes to file. src[%s] error[%d]", nullptr, nullptr, false};
constexpr Site kHeadBlock{nullptr, "[9] Error finding changes to file. src[%s] error[%d]",
                          "[10] Error finding changes to file. src[%s] error[%d]", false};
constexpr Site kLastPiece{"Error appending block list. err[%d] rhblockID[%llu]",
                          "Error inserting block list. err[%d] blockID[%llu]",
                          "Error appending block list. err[%d] blockID[%llu]", true};

class Cutter {
 public:
  Cutter(Settings& s, RHashTable& table, const DedupRequest& request, BlockList& list)
      : s_(s), table_(table), req_(request), list_(list), block_(request.blockSize) {}

  int run();

 private:
  int openFile();
  int openReplacement();
  int changedSinceScan(const char* now);
  int checkRead();
  int fill(size_t& have, bool& eof);
  int searchLoad(size_t have, size_t& consumed);
  int wholePiece(const uint8_t* p, size_t length, const Site& site);
  int newPiece(const uint8_t* p, size_t length, int64_t rh, const Digest* known, const Site& site);
  int reference(int64_t blockID, int64_t rh, size_t length, const Site& site);
  int failed(const char* text, int code, int64_t blockID, int number);
  int finishFile();
  bool fileDigest(Digest& digest);
  const Digest* wholeFileDigest(size_t length);
  void report(const char* stage);

  Settings& s_;
  RHashTable& table_;
  const DedupRequest& req_;
  BlockList& list_;
  const size_t block_;
  platform::FileHandle file_;
  Sha256Stream digest_;
  std::optional<Digest> fileDigest_;  // once the file is read to its end and the stream finished
  bool eof_ = false;
  std::unique_ptr<uint8_t[]> work_;  // two block lengths, never zero-filled: no window reads past the data
  uint8_t* buf_ = nullptr;
  uint64_t read_ = 0, cut_ = 0;
  RHashView view_;
  std::optional<int64_t> nextHead_;
};

int Cutter::failed(const char* text, int code, int64_t blockID, int number) {
  if (number == 0) {
    logMessage(list_.displayPath.c_str(), kLogError, text, list_.displayPath.c_str(), code);
  } else {
    logMessage(list_.displayPath.c_str(), kLogError, text, code, static_cast<unsigned long long>(blockID));
    logMessage(list_.displayPath.c_str(), kLogDebug, "%d: src[%s] retcode[%d]", number, list_.displayPath.c_str(),
               code);
  }
  return code;
}

int Cutter::reference(int64_t blockID, int64_t rh, size_t length, const Site& site) {
  const int rc = blockList_appendReference(list_, blockID, rh, length);
  if (rc == 0) return 0;
  return failed(site.reference ? site.reference : site.store, rc, blockID, site.lastPiece ? 11 : 0);
}

// A piece the table did not hold: stored as a new block, unless another
// worker stored it meanwhile (or this file is storing it already).
int Cutter::newPiece(const uint8_t* p, size_t length, int64_t rh, const Digest* known, const Site& site) {
  Digest digest{};
  if (known) {
    digest = *known;
  } else if (sha256DigestLong(p, length, digest) != 1) {
    return failed(site.claim, kDedupDigestFailed, 0, site.lastPiece ? 12 : 0);
  }
  const int64_t blockID = digestToID64(digest);
  switch (rhashtab_claim(s_, table_, rh, blockID, &list_)) {
    case BlockClaim::kStored:
    case BlockClaim::kOwnPending:
      return reference(blockID, rh, length, site);
    case BlockClaim::kStopped:
      return failed(site.claim, platform::code(platform::Result::Cancelled), blockID, site.lastPiece ? 12 : 0);
    case BlockClaim::kClaimed:
      break;
  }
  const int rc = blockList_appendNew(s_, list_, digest, rh, std::span<const uint8_t>(p, length));
  return rc == 0 ? 0 : failed(site.store, rc, blockID, site.lastPiece ? 13 : 0);
}

// A piece looked up whole: a reference when the table holds it.
int Cutter::wholePiece(const uint8_t* p, size_t length, const Site& site) {
  const int64_t rh = windowChecksum(p, length);
  int64_t blockID = 0;
  Digest digest;
  bool computed = false;
  if (rhashtab_match(table_, view_, rh, p, length, blockID, &digest, &computed))
    return reference(blockID, rh, length, site);
  return newPiece(p, length, rh, computed ? &digest : nullptr, site);
}

const char* kindOf(const platform::FileInfo& facts) {
  if (facts.isLink) return "a symbolic link";
  if (facts.isDir) return "a folder";
  if (!facts.isRegular) return "a FIFO, socket or device";
  return "another file";
}

bool isScannedFile(const ScannedIdentity& scanned, const platform::FileInfo& facts, const std::string& readPath) {
  if (!scanned.known) return true;
  if (scanned.live) return facts.inode == scanned.inode && facts.device == scanned.device;
  if (facts.inode == scanned.inode && (facts.device == scanned.copyDevice || facts.device == scanned.device))
    return true;
  // Replaced since the snapshot: the folder read must be the folder scanned.
  // Its path in the copy cannot change meanwhile, so its lstat names the
  // folder that the open went through.
  if (scanned.copyDevice == 0 || facts.device != scanned.copyDevice || scanned.folderInode == 0) return false;
  const platform::FileInfo folder = platform::statPath(platform::parentOf(readPath));
  return folder.isDir && folder.device == scanned.copyDevice && folder.inode == scanned.folderInode;
}

// Whether the file stayed as it was while read: fstat after the read says
// what it said before, and the bytes read are its size.
bool unchangedWhileRead(const platform::FileInfo& before, const platform::FileInfo& after, uint64_t read) {
  return after.size == before.size && read == before.size && after.mtimeSec == before.mtimeSec &&
         after.mtimeNsec == before.mtimeNsec && after.ctimeSec == before.ctimeSec &&
         after.ctimeNsec == before.ctimeNsec;
}

int Cutter::changedSinceScan(const char* now) {
  list_.replacedBy = now;
  return kDedupFileChanged;
}

// A file read live that was replaced at its name since the scan (written
// beside it and renamed over it, as editors, databases and log rotators
// do): the file now at the name is taken when it is a regular file of the
// folder scanned, opened through that folder's descriptor, so that neither
// a folder swapped in on the way nor a link can bring other bytes in. 0, or
// kDedupFileChanged.
int Cutter::openReplacement() {
  const ScannedIdentity& scanned = req_.scanned;
  platform::FileInfo& facts = list_.readFacts;
  if (!scanned.live || scanned.folderInode == 0) return changedSinceScan(kindOf(facts));
  const std::string& path = req_.readPath;
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return changedSinceScan(kindOf(facts));
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  const uint32_t rc = file_.openToBackUpIn(folder, scanned.device, scanned.folderInode, path.substr(slash + 1), facts);
  if (rc == platform::kErrorCantAccessFile)
    return changedSinceScan(facts.isDir ? "a file of another folder" : kindOf(facts));
  if (rc != 0) return failed("[2] Error finding changes to file; src[%s] error[%d]", static_cast<int>(rc), 0, 0);
  if (facts.device != scanned.device) return changedSinceScan(kindOf(facts));
  logMessage(list_.displayPath.c_str(), kLogDebug,
             "[%s] was replaced in its folder since the scan; the file now there is read", list_.displayPath.c_str());
  return 0;
}

// Opens the file that the scan saw, and nothing else: no link is followed
// at the last step, a FIFO does not hold the run, and the open file must
// have the scanned inode, or be what replaced it in the scanned folder
// (openReplacement). What the file's open handle says becomes the version's
// facts.
int Cutter::openFile() {
  platform::FileInfo& facts = list_.readFacts;
  const uint32_t rc = file_.openToBackUp(req_.readPath, facts);
  if (rc == platform::kErrorCantAccessFile) return changedSinceScan(kindOf(facts));
  if (rc != 0)
    return failed("[2] Error finding changes to file; src[%s] error[%d]", static_cast<int>(rc), 0, 0);
  if (!isScannedFile(req_.scanned, facts, req_.readPath))
    if (const int replaced = openReplacement(); replaced != 0) return replaced;
  list_.sourceBytes = facts.size;
  list_.modifyDate = req_.simulatedDate ? req_.modifyDate
                                        : toLocalFileTime(fileTimeFromPosix(facts.mtimeSec, facts.mtimeNsec));
  return 0;
}

// Compares the open file's facts with those before the read.
int Cutter::checkRead() {
  platform::FileInfo after;
  if (!file_.facts(after)) {
    const int code = static_cast<int>(platform::getLastError());
    return failed("[3] Error finding changes to file; src[%s] error[%d]", code ? code : static_cast<int>(platform::kErrorGenFailure), 0, 0);
  }
  list_.changedWhileRead = !unchangedWhileRead(list_.readFacts, after, read_);
  return 0;
}

// Reads until the buffer holds two block lengths or the file ends; every
// byte read goes into the whole-file digest. A failed read fails the file:
// taking it for the end would record a shortened file as complete.
int Cutter::fill(size_t& have, bool& eof) {
  const size_t room = 2 * block_ - have;
  const int64_t got = file_.read(buf_ + have, room);
  if (got < 0) {
    const int code = static_cast<int>(platform::getLastError());
    logMessage(list_.displayPath.c_str(), kLogError, "Error reading file [%s] for backup, error[%d]",
               list_.displayPath.c_str(), code);
    return code ? code : static_cast<int>(platform::kErrorGenFailure);
  }
  if (!digest_.update(buf_ + have, static_cast<size_t>(got))) return kDedupDigestFailed;
  have += static_cast<size_t>(got);
  read_ += static_cast<uint64_t>(got);
  eof = static_cast<size_t>(got) < room;
  eof_ = eof;
  return 0;
}

int Cutter::searchLoad(size_t have, size_t& consumed) {
  const size_t positions = have > block_ ? have - block_ : 1;
  const size_t window = std::min(block_, have);
  view_ = rhashtab_view(table_);
  // The head of a load that follows a load without a match is the window
  // just past the last one searched: rolled on, not summed again.
  const int64_t head = nextHead_ ? *nextHead_ : windowChecksum(buf_, window);
  nextHead_.reset();
  int64_t blockID = 0;
  Digest headDigest;
  bool headComputed = false;
  if (rhashtab_match(table_, view_, head, buf_, window, blockID, &headDigest, &headComputed)) {
    consumed = window;
    return reference(blockID, head, window, kWindowAtStart);
  }
  WindowMatch match;
  if (const int rc = searchWindows(s_, table_, view_, buf_, positions, block_, head, match); rc != 0) return rc;
  if (match.position < positions) {
    if (const int rc = wholePiece(buf_, match.position, kBeforeWindow); rc != 0) return rc;
    consumed = match.position + block_;
    return reference(match.blockID, match.rh, block_, kWindowLater);
  }
  consumed = window;
  if (have == 2 * block_)
    nextHead_ = rollChecksum(match.last, buf_[block_ - 1], buf_[2 * block_ - 1], static_cast<int64_t>(block_));
  return newPiece(buf_, window, head, headComputed ? &headDigest : wholeFileDigest(window), kHeadBlock);
}

void Cutter::report(const char* stage) {
  // Only the run's own cuts write progress rows: the cuts made ahead during
  // a scan never read the run's sinks, which the run installs while they go on.
  if (!req_.progress) return;
  const DedupProgressWriter writer = s_.run.sinks.dedupProgress;
  if (!writer) return;
  writer(s_, DedupProgress{stage, &req_, req_.bytesDone + cut_, req_.transferred + list_.newSourceBytes});
}

// The whole-file digest, finished once.
bool Cutter::fileDigest(Digest& digest) {
  if (!fileDigest_) {
    Digest d;
    if (!digest_.finish(d)) return false;
    fileDigest_ = d;
  }
  digest = *fileDigest_;
  return true;
}

// A piece that is the whole file (a file of one block) has the file's own
// digest: it is not computed twice over the same bytes. Null otherwise.
const Digest* Cutter::wholeFileDigest(size_t length) {
  if (!eof_ || cut_ != 0 || length != read_ || length == 0) return nullptr;
  Digest d;
  return fileDigest(d) ? &*fileDigest_ : nullptr;
}

int Cutter::finishFile() {
  list_.sourceBytes = read_;
  Digest digest;
  if (!fileDigest(digest)) {
    logMessage(list_.displayPath.c_str(), kLogDebug, "Error trying to get the inodeID for file [%s], error [%d]",
               list_.displayPath.c_str(), kDedupDigestFailed);
    return kDedupDigestFailed;
  }
  if (read_ > 0) {
    list_.fileDigest = digest;
    list_.inodeID = digestToID64(digest);
    return 0;
  }
  logMessage(list_.displayPath.c_str(), -kLogDebug,
             "src_bytes is 0 so we are setting inodeID to -2 and returning early");
  list_.inodeID = kEmptyFileInode;
  int64_t blockID = 0;
  Digest empty;
  bool computed = false;
  view_ = rhashtab_view(table_);
  if (rhashtab_match(table_, view_, 0, buf_, 0, blockID, &empty, &computed))
    return reference(blockID, 0, 0, kEmptySite);
  return newPiece(buf_, 0, 0, computed ? &empty : nullptr, kEmptySite);
}

int Cutter::run() {
  if (block_ < 1 || block_ > kMaxChecksumRange) return kDedupBadBlockSize;
  report("de-duping");
  try {
    work_ = std::make_unique_for_overwrite<uint8_t[]>(2 * block_);
    buf_ = work_.get();
  } catch (const std::bad_alloc&) {
    return failed("[1] Error finding changes to file. src[%s] error[%d]", platform::kErrorNotEnoughMemory, 0, 0);
  }
  if (const int rc = openFile(); rc != 0) return rc;
  if (!digest_.ok()) return kDedupDigestFailed;
  report("transferring");
  size_t have = 0, consumed = 0;
  bool eof = false;
  for (;;) {
    if (stopRequested(s_)) return platform::code(platform::Result::Cancelled);
    if (consumed > 0) {
      std::memmove(buf_, buf_ + consumed, have - consumed);
      have -= consumed;
      consumed = 0;
    }
    if (!eof)
      if (const int rc = fill(have, eof); rc != 0) return rc;
    if (have == 0) break;
    const bool more = have == 2 * block_;
    if (const int rc = searchLoad(have, consumed); rc != 0) return rc;
    if (!more && consumed < have) {
      if (const int rc = wholePiece(buf_ + consumed, have - consumed, kLastPiece); rc != 0) return rc;
      consumed = have;
    }
    cut_ += consumed;
    g_bytesCut.fetch_add(consumed, std::memory_order_relaxed);
    report("transferring");
  }
  if (const int rc = checkRead(); rc != 0) return rc;
  (void)file_.close();  // read only: a failed close loses nothing
  return finishFile();
}

double savingsOf(const BlockList& list) {
  if (list.sourceBytes == 0) return 0;
  const double saved = 100.0 - 100.0 * static_cast<double>(list.newStoredBytes) / static_cast<double>(list.sourceBytes);
  return std::clamp(saved, 0.0, 100.0);
}

}  // namespace


uint64_t bytesCutSoFar() { return g_bytesCut.load(std::memory_order_relaxed); }

namespace {

// One read and cut of the file, its transfer threads joined.
std::unique_ptr<BlockList> cutOnce(Settings& settings, const VaultsInUse& vaults, RHashTable& table,
                                   const DedupRequest& request) {
  std::unique_ptr<BlockList> list = allocBlockList(settings, vaults, table, request.displayPath, request.readPath,
                                                   request.transferThreads, request.threadNumber);
  if (!list) {
    logMessage(request.displayPath.c_str(), kLogFatal,
               "Ran out of memory trying to allocate block list data structure.");
    return nullptr;
  }
  list->modifyDate = request.modifyDate;
  try {
    Cutter cutter(settings, table, request, *list);
    list->result = cutter.run();
  } catch (...) {
    list->result = platform::code(platform::Result::Exception);
    logCaughtException("the cutting of a file");
    logMessage(request.displayPath.c_str(), -kLogDebug, "20: src[%s] retcode[%d]", request.displayPath.c_str(),
               list->result);
  }
  // Every transfer thread has ended before anything is recorded or returned.
  const int transfers = joinTransferThreads(settings, *list);
  if (list->result == 0) list->result = transfers;
  return list;
}

// Cuts the file until one read finds it unchanged from start to end, at
// most kDedupReadAttempts times. The blocks of a read given up are stored
// and stay in the table, so the next read mostly refers to them.
std::unique_ptr<BlockList> cutSteadily(Settings& settings, const VaultsInUse& vaults, RHashTable& table,
                                       const DedupRequest& request) {
  for (int attempt = 1;; ++attempt) {
    std::unique_ptr<BlockList> list = cutOnce(settings, vaults, table, request);
    if (!list || list->result != 0 || !list->changedWhileRead) return list;
    if (attempt == kDedupReadAttempts) return list;
    logMessage(request.displayPath.c_str(), kLogDebug, "[%s] changed while it was read (read %d); reading it again",
               request.displayPath.c_str(), attempt);
    if (stopRequested(settings)) {
      list->result = platform::code(platform::Result::Cancelled);  // not read steadily: not recorded
      return list;
    }
  }
}

}  // namespace

std::unique_ptr<BlockList> blockDifferentialBackupFile(Settings& settings, const VaultsInUse& vaults,
                                                       RHashTable& table, const DedupRequest& request) {
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<BlockList> list = cutSteadily(settings, vaults, table, request);
  if (!list) return nullptr;
  if (list->result == 0 && request.catalogue) list->result = recordFileVersion(settings, vaults, *list, request);
  if (list->result == 0) {
    list->elapsedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    list->savings = savingsOf(*list);
  }
  return list;
}

int64_t computeInodeID(Settings& settings, const std::string& path, Digest& digest, bool progress, int& status) {
  digest.fill(0);
  status = 0;
  try {
    const uint64_t size = getFileSizeByName(path);
    if (size == 0) {
      status = 1;
      return 0;
    }
    platform::FileHandle f = platform::VORNCreateFile(path, platform::kGenericRead, 0, platform::kOpenExisting, false);
    if (!f.valid())
      f = platform::VORNCreateFile(path, platform::kGenericRead, platform::kFileShareRead | platform::kFileShareWrite,
                                   platform::kOpenExisting, false);
    if (!f.valid()) {
      status = 2;
      return 0;
    }
    std::vector<uint8_t> buffer;
    try {
      buffer.resize(kInodeReadStep);
    } catch (const std::bad_alloc&) {
      status = 3;
      return 0;
    }
    Sha256Stream sha;
    ProgressMeter meter{&settings.run, progress, false, "de-duping", size};
    uint64_t done = 0;
    int64_t got;
    while ((got = f.read(buffer.data(), buffer.size())) > 0) {
      sha.update(buffer.data(), static_cast<size_t>(got));
      done += static_cast<uint64_t>(got);
      meter.report(done);
    }
    if (got < 0) {
      status = 4;
      return 0;
    }
    if (!sha.finish(digest)) {
      status = 5;
      return 0;
    }
    return digestToID64(digest);
  } catch (...) {
    logCaughtException("the whole-file digest");
    digest.fill(0);
    status = -1;
    return 0;
  }
}

}  // namespace vorn
