// What a run's block work knows about itself: whether the catalogue batch is
// open or was lost, whether blocks cut ahead of the run hold their rows,
// whether a blackout window holds the run, and what the run learnt of its
// key. Part of the run state (Settings::run.blocks); the block stores, the
// restore threads and the sync threads read it on every thread, so every
// field is atomic.
#pragma once
#include <atomic>

namespace vorn {

struct BlockRunState {
  // Set while the run's catalogue batch is open (catalogue_batch.h).
  std::atomic<bool> batchOpen{false};
  // Set when a batch could not be committed: its block rows are gone while
  // the blocks stay in the run's table, so no version may be recorded after
  // it. Cleared when the next batch opens.
  std::atomic<bool> batchLost{false};
  // Set while blocks are cut ahead of the run (holdBlockRows): their rows are
  // queued and their objects written without a flush, as in a batch.
  std::atomic<bool> rowsHeld{false};
  // 0 outside a blackout window, 1 paused, 2 slowed down (blackout.h).
  std::atomic<int> blackout{0};
  // Set once any block has decrypted with the key: from then on an object
  // that does not decrypt is damaged, not a sign of another key
  // (block_check.h).
  std::atomic<bool> keyOpenedBlock{false};
  // The key variant that decryption tries first: 0 at the start, the one
  // that last matched when the first did not (local_transforms.h).
  std::atomic<int> keyVariant{0};
};

}  // namespace vorn
