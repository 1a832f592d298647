// A vault back-end that fails on purpose: it wraps a real back-end
// (kLocalFolderVault on a temporary folder, say) and makes the Nth call of one
// kind of operation fail with a code the test chooses, every other call going
// to the real back-end. It is in force for one slot while the object lives
// (vault_backend_override.h), so a test can watch what a backup, a restore or
// an upkeep step does when its vault fails in the middle.
#pragma once
#include <cstdint>
#include <memory>

#include "engine/vaults/core/vault_backend.h"

namespace vorn::test {

// The operations counted. A put from memory (the deferred puts) counts as a
// put, a read of an object into memory as a get, and the listings the vault
// check takes straight from the back-end (listChecked, listBlocks) as
// listings. Set-up and throughput calls are not counted and never fail.
enum class VaultCall { kPut, kGet, kRemove, kList };

struct ArmedVault;  // what a FailingVault keeps

// Fails the nth call (from 1; 0 fails none and only counts) of one kind made
// to the slot while the object lives, with rc. A put, get or removal that
// fails leaves the vault untouched. A listing that fails has listed for real
// and leaves all but the last entry behind, as a listing broken off near its
// end does: a caller that takes a failed listing for the vault's content is
// seen. The back-end's capabilities are the wrapped one's. One at a time;
// installed before the threads it concerns start.
class FailingVault {
 public:
  FailingVault(int slot, const VaultBackend& real, VaultCall kind, uint64_t nth, int rc);
  ~FailingVault();
  FailingVault(const FailingVault&) = delete;
  FailingVault& operator=(const FailingVault&) = delete;

  // Calls of the kind seen so far, the failed one included.
  [[nodiscard]] uint64_t calls(VaultCall kind) const;
  // Whether the armed call was made (and failed).
  [[nodiscard]] bool fired() const;

 private:
  std::unique_ptr<ArmedVault> state_;
};

}  // namespace vorn::test
