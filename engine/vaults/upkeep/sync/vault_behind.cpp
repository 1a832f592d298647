// The vaults a run left out, kept in the value store until a
// synchronisation has brought them up to date.
#include <string>

#include "engine/vaults/upkeep/sync/vault_sync.h"
#include "platform/standins/registry.h"

namespace vorn {

namespace {

constexpr const char* kBehindName = "Behind";

std::string behindKey(const Settings& s) { return "SOFTWARE\\" + s.config.baseName + "\\Vaults"; }

void storeBehind(const Settings& s, uint16_t slots) {
  if (slots == 0)
    (void)platform::regDeleteValue(behindKey(s), kBehindName);  // absent is fine
  else
    (void)platform::regSetDword(behindKey(s), kBehindName, slots);  // the next sync compares the vaults anyway
}

}  // namespace

uint16_t vaultsBehind(const Settings& s) {
  platform::RegValue value;
  if (platform::regGetValue(behindKey(s), kBehindName, value) != 0 || value.type != platform::RegType::Dword) return 0;
  return static_cast<uint16_t>(value.dword & ((1u << kVaultSlots) - 1));
}

void markVaultBehind(const Settings& s, int slot) {
  if (slot < 0 || slot >= kVaultSlots) return;
  storeBehind(s, static_cast<uint16_t>(vaultsBehind(s) | (1u << slot)));
}

bool anyVaultBehind(const Settings& s) {
  const uint16_t behind = vaultsBehind(s);
  for (int slot = 0; slot < kVaultSlots; ++slot)
    if (((behind >> slot) & 1u) != 0 && syncVaultInUse(s, slot)) return true;
  return false;
}

void clearVaultsBehind(const Settings& s, uint16_t slots) {
  const uint16_t behind = vaultsBehind(s);
  if ((behind & slots) != 0) storeBehind(s, static_cast<uint16_t>(behind & ~slots));
}

}  // namespace vorn
