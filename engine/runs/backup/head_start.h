// New files cut while the scan still walks. A first backup's scan keeps
// one processor busy and waits on the disk; the new files of 64 KiB and
// more that it finds are cut meanwhile, the largest first, on threads of
// their own, into the run's block table, and the run takes their block
// lists when it comes to them instead of cutting them again.
//
// A file is cut ahead only when the catalogue holds no version with its size
// and modify date (the merge will queue it), no exclusion of today's
// selections may take it out (an exclude selection whose path begins its
// path, or a pattern exclusion that matches it), and its name does not make
// its modify date untrusted. The file is read where the run would read it
// (its snapshot copy, when there is one), and only when it is still the file
// the scan offered. The run takes a block list only when the lstat of what
// was read (size, modify and change times, inode, device) is what the open
// file was before the cut, and the cut read it unchanged; otherwise the file
// is cut again as any other.
//
// The blocks cut ahead are real blocks of the vault: published in the table,
// their objects written without a flush and their rows held in the batch's
// queue (holdBlockRows), so that the run's batch makes them durable and
// inserts them before any version names them, whether or not the run takes
// the file. A head start that ends without a run inserts them itself, after
// a flush.
//
// Used only while every block goes to the local vault alone, without a
// quota or INI threads 0: the runs that cut large files on workers.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/config/settings.h"
#include "engine/runs/backup/block_dedup.h"
#include "engine/runs/backup/rhashtable.h"
#include "engine/selection/model/filters.h"
#include "engine/selection/scan/scan_walk.h"
#include "engine/vaults/slots/vault_slots.h"
#include "platform/fs/files.h"

namespace vorn {

// Files of at least this size are cut ahead, the largest first, on up to
// one thread per processor; a file above the small-file limit stores its
// new blocks through transfer threads of its own, as on the run's workers.
constexpr uint64_t kHeadStartFrom = 0x10000;
constexpr int kHeadStartTransferShare = 4;  // a large file's transfer threads: the processors / this
// Bounds of what a head start holds for the run, whatever the size of the
// selection: files offered and not begun (a larger file offered to a full
// list takes the place of the smallest), and cuts begun and not taken (no
// cut begins while this many are held).
constexpr size_t kHeadStartWaiting = 4096;
constexpr size_t kHeadStartHeld = 4096;

struct HeadStart {
  HeadStart(Settings& settings, const VaultsInUse& vaults, int hashVault);
  ~HeadStart();  // endHeadStart
  HeadStart(const HeadStart&) = delete;
  HeadStart& operator=(const HeadStart&) = delete;

  Settings& settings;
  const VaultsInUse vaults;
  const int hashVault;
  LargeFileSink sink;  // handed to the scan
  FilterSet patterns;  // today's pattern exclusions
  std::vector<std::string> excluded;  // today's exclude selections, up to a wildcard
  int cuttersAtMost = 1;
  int transferThreads = 1;  // of a file above the small-file limit

  // A file offered, and its cut.
  struct Cut {
    ScannedIdentity scanned;  // what the scan saw of the file offered
    std::unique_ptr<BlockList> list;
    bool done = false;
  };
  std::mutex lock;
  std::condition_variable changed;      // a cut ended, a file was offered or the last taken up, or closed
  std::multimap<uint64_t, std::string, std::greater<>> waiting;  // under the lock: paths offered, not begun, by size
  std::map<std::string, Cut> cuts;      // under the lock: by path, begun or done
  bool closed = false;                  // under the lock: no cut begins any more
  uint64_t begun = 0;                   // under the lock: cuts begun so far
  size_t held = 0;                      // under the lock: cuts begun and not taken
  size_t mostWaiting = kHeadStartWaiting, mostHeld = kHeadStartHeld;
  std::unique_ptr<RHashTable> table;    // loaded by the first cut; freed last
  enum class Table { none, loading, loaded } tableState = Table::none;  // under the lock
  std::vector<std::thread> cutters;     // under the lock: started as files are offered
  bool rowsHeld = false;
};

// A head start for a "-upload" run, or null when the run does not allow one
// (see above; remainingBytes is the quota left, negative without a quota).
std::unique_ptr<HeadStart> startHeadStart(Settings& settings, int64_t remainingBytes);

// No cut begins from now on; the files offered and not begun are left to the
// run. The cuts under way go on.
void closeHeadStart(HeadStart& h);

// The hold on block rows ends: the run calls it once its batch is open (or
// could not be opened), before it records anything.
void releaseHeadStartRows(HeadStart& h);

enum class HeadStartResult { none, cutting, ready };
// With wait set, takeHeadStartCut waits this long at most for a cut under
// way, so that the run can tell its progress meanwhile.
constexpr std::chrono::milliseconds kHeadStartWaitSlice{1000};
// The block list cut ahead for path, when the file's lstat now is what it
// was before the cut: ready (the list moved out), cutting (its cut is still
// under way; with wait set the call first waits up to kHeadStartWaitSlice
// for it), or none (not cut ahead, failed, or changed since: the run cuts it
// itself). A cut is taken once.
HeadStartResult takeHeadStartCut(HeadStart& h, const std::string& path, bool wait, std::unique_ptr<BlockList>& list);

// After closeHeadStart: the table the cuts published their blocks in (the
// run's table from then on), or null when no cut began.
RHashTable* headStartTable(HeadStart& h);

// Closes the head start, waits for every cut under way, and ends the hold.
void joinHeadStart(HeadStart& h);

// Joins the cuts, and inserts the block rows a run did not take into the
// vault databases (after the flush of their objects); frees the table.
void endHeadStart(HeadStart& h);

// The cuts begun so far.
uint64_t headStartCutsBegun(HeadStart& h);

}  // namespace vorn
