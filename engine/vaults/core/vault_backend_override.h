// The back-end of one slot, replaceable, so that a test can put a back-end of
// its own in the place of the one vault_backend_for picks (one that wraps the
// real one and makes the Nth put, get, removal or listing fail) and watch what
// the engine does with the failure. Outside tests the real back-ends and
// nothing else are used.
//
// Looking for a replacement is one atomic load per vault_backend_for; a
// replacement is installed by a scope object before the threads it concerns
// start, and the back-end before it is back when the scope ends. The flush of
// the deferred puts (vault_flush_deferred) always goes to the real back-ends:
// a replacement that puts through a real one's deferred puts leaves its flush
// owed there.
#pragma once
#include "engine/vaults/core/vault_backend.h"

namespace vorn {

// The back-end put in force for the slot (0 to 7), or null when the real one
// is in force.
const VaultBackend* vault_backend_override(int slot);

// Puts a back-end in force for one slot for the life of the object; the one
// before it comes back at the end. The back-end must outlive the object.
class VaultBackendOverride {
 public:
  VaultBackendOverride(int slot, const VaultBackend& backend);
  ~VaultBackendOverride();
  VaultBackendOverride(const VaultBackendOverride&) = delete;
  VaultBackendOverride& operator=(const VaultBackendOverride&) = delete;

 private:
  int slot_;
  const VaultBackend* previous_;
};

}  // namespace vorn
