#include "engine/vaults/core/vault_backend_override.h"

#include <array>
#include <atomic>

#include "engine/foundation/config/catalogues.h"

namespace vorn {

namespace {

// A test's replacement reaches every thread of the process, as the fault seam's table does.
std::array<std::atomic<const VaultBackend*>, kVaultSlots> g_overrides{};

std::atomic<const VaultBackend*>& overrideOf(int slot) { return g_overrides[static_cast<size_t>(slot)]; }

}  // namespace

const VaultBackend* vault_backend_override(int slot) { return overrideOf(slot).load(std::memory_order_relaxed); }

VaultBackendOverride::VaultBackendOverride(int slot, const VaultBackend& backend)
    : slot_(slot), previous_(overrideOf(slot).exchange(&backend, std::memory_order_acq_rel)) {}

VaultBackendOverride::~VaultBackendOverride() { overrideOf(slot_).store(previous_, std::memory_order_release); }

}  // namespace vorn
