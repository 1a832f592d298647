#include "support/failing_vault.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <optional>

#include "engine/vaults/core/vault_backend_override.h"
#include "engine/vaults/core/vault_listing.h"

namespace vorn::test {

constexpr size_t kVaultCalls = 4;  // the kinds of VaultCall

// What a FailingVault keeps: the call armed, the counts and the back-end in force.
struct ArmedVault {
  const VaultBackend* real = nullptr;
  VaultCall kind = VaultCall::kPut;
  uint64_t nth = 0;
  int rc = 0;
  std::array<std::atomic<uint64_t>, kVaultCalls> seen{};
  VaultDeferredPuts deferredPuts{};
  VaultBackend backend{};
  std::optional<VaultBackendOverride> inForce;
};

namespace {

// The vault armed: the back-end's entries are plain functions.
std::atomic<ArmedVault*> g_armed{nullptr};

ArmedVault& armed() { return *g_armed.load(); }
const VaultBackend& real() { return *armed().real; }

// Counts the call; true when it is the one that has to fail.
bool failsNow(VaultCall kind) {
  ArmedVault& a = armed();
  const uint64_t n = ++a.seen[static_cast<size_t>(kind)];
  return kind == a.kind && n == a.nth;
}

int failedPut(Settings& settings, int thread, int slot, const std::string& localPath, const std::string& name,
              const std::string& displayName) {
  if (failsNow(VaultCall::kPut)) return armed().rc;
  return real().put(settings, thread, slot, localPath, name, displayName);
}

int failedGet(Settings& settings, int thread, int slot, const std::string& localPath, const std::string& name,
              const std::string& displayName) {
  if (failsNow(VaultCall::kGet)) return armed().rc;
  return real().get(settings, thread, slot, localPath, name, displayName);
}

int failedRemove(Settings& settings, int slot, const std::string& name) {
  if (failsNow(VaultCall::kRemove)) return armed().rc;
  return real().remove(settings, slot, name);
}

// A listing broken off near its end: what the real one appended but its last
// entry.
int brokenOff(VaultListing& listing, uint64_t before) {
  if (listing.count() > before) vault_listing_truncate(listing, listing.count() - 1);
  return armed().rc;
}

int failedList(Settings& settings, int thread, int slot, VaultListing& listing, const std::string& folder) {
  const bool fails = failsNow(VaultCall::kList);
  const uint64_t before = listing.count();
  const int rc = real().list(settings, thread, slot, listing, folder);
  return fails ? brokenOff(listing, before) : rc;
}

int failedListChecked(Settings& settings, int slot, VaultListing& listing, const std::string& folder,
                      uint64_t expectedRows) {
  const bool fails = failsNow(VaultCall::kList);
  const uint64_t before = listing.count();
  const int rc = real().capabilities.listChecked(settings, slot, listing, folder, expectedRows);
  return fails ? brokenOff(listing, before) : rc;
}

int failedListBlocks(Settings& settings, const std::string& folder, HeldBlocks& held) {
  const bool fails = failsNow(VaultCall::kList);
  const int rc = real().capabilities.listBlocks(settings, folder, held);
  if (!fails) return rc;
  if (!held.blocks.empty()) {
    held.blocks.pop_back();
    held.listed -= std::min<uint64_t>(held.listed, 1);
  }
  return armed().rc;
}

uint32_t failedReadObject(SettingsConfig& config, const std::string& name, std::string& bytes, uint64_t maxBytes) {
  if (failsNow(VaultCall::kGet)) return static_cast<uint32_t>(armed().rc);
  return real().capabilities.readObject(config, name, bytes, maxBytes);
}

uint32_t failedDeferredPut(SettingsConfig& config, const std::string& name, std::string_view bytes, bool deferFlush) {
  if (failsNow(VaultCall::kPut)) return static_cast<uint32_t>(armed().rc);
  return real().capabilities.deferredPuts->put(config, name, bytes, deferFlush);
}

// The wrapped back-end with every counted operation through the counter; a
// capability the real one lacks stays absent.
VaultBackend wrapped(const VaultBackend& real, VaultDeferredPuts& deferredPuts) {
  VaultBackend b = real;
  b.put = failedPut;
  b.get = failedGet;
  b.remove = failedRemove;
  b.list = failedList;
  VaultBackend::Capabilities& c = b.capabilities;
  if (c.listChecked != nullptr) c.listChecked = failedListChecked;
  if (c.listBlocks != nullptr) c.listBlocks = failedListBlocks;
  if (c.readObject != nullptr) c.readObject = failedReadObject;
  if (c.deferredPuts != nullptr) {
    deferredPuts = *c.deferredPuts;
    deferredPuts.put = failedDeferredPut;
    c.deferredPuts = &deferredPuts;
  }
  return b;
}

}  // namespace

FailingVault::FailingVault(int slot, const VaultBackend& real, VaultCall kind, uint64_t nth, int rc)
    : state_(std::make_unique<ArmedVault>()) {
  ArmedVault& s = *state_;
  s.real = &real;
  s.kind = kind;
  s.nth = nth;
  s.rc = rc;
  s.backend = wrapped(real, s.deferredPuts);
  ArmedVault* expected = nullptr;
  if (!g_armed.compare_exchange_strong(expected, &s)) std::abort();  // one at a time
  s.inForce.emplace(slot, s.backend);
}

FailingVault::~FailingVault() {
  state_->inForce.reset();
  g_armed = nullptr;
}

uint64_t FailingVault::calls(VaultCall kind) const { return state_->seen[static_cast<size_t>(kind)].load(); }

bool FailingVault::fired() const { return state_->nth != 0 && calls(state_->kind) >= state_->nth; }

}  // namespace vorn::test
