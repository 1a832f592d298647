// The vaults a run left out, kept in the value store until a
// synchronisation has brought them up to date.
#include <string>

#include "engine/vaults/upkeep/sync/vault_sync.h"
#include "platform/standins/registry.h"

namespace vorn {

namespace {

constexpr const char* kBehindName = "Behind";

std::string behindKey(const SettingsConfig& config) { return "SOFTWARE\\" + config.baseName + "\\Vaults"; }

void storeBehind(const SettingsConfig& config, uint16_t slots) {
  if (slots == 0)
    (void)platform::regDeleteValue(behindKey(config), kBehindName);  // absent is fine
  else
    (void)platform::regSetDword(behindKey(config), kBehindName, slots);  // the next sync compares the vaults anyway
}

}  // namespace

uint16_t vaultsBehind(const SettingsConfig& config) {
  platform::RegValue value;
  if (platform::regGetValue(behindKey(config), kBehindName, value) != 0 || value.type != platform::RegType::Dword)
    return 0;
  return static_cast<uint16_t>(value.dword & ((1u << kVaultSlots) - 1));
}

void markVaultBehind(const SettingsConfig& config, int slot) {
  if (slot < 0 || slot >= kVaultSlots) return;
  storeBehind(config, static_cast<uint16_t>(vaultsBehind(config) | (1u << slot)));
}

bool anyVaultBehind(const Settings& s) {
  const uint16_t behind = vaultsBehind(s.config);
  for (int slot = 0; slot < kVaultSlots; ++slot)
    if (((behind >> slot) & 1u) != 0 && syncVaultInUse(s, slot)) return true;
  return false;
}

void clearVaultsBehind(const SettingsConfig& config, uint16_t slots) {
  const uint16_t behind = vaultsBehind(config);
  if ((behind & slots) != 0) storeBehind(config, static_cast<uint16_t>(behind & ~slots));
}

}  // namespace vorn
