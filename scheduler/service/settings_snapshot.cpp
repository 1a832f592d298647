#include "scheduler/service/settings_snapshot.h"

#include <mutex>

namespace vorn::service {

namespace {

void copyHandle(DBHandle& to, const DBHandle& from) {
  to.path = from.path;
  to.mode = from.mode;
}

}  // namespace

std::unique_ptr<Settings> cloneSettings(const Settings& live) {
  auto copy = std::make_unique<Settings>();
  static_cast<SettingsConfig&>(*copy) = live;
  static_cast<SettingsSecrets&>(*copy) = live;
  copyHandle(copy->fsDB, live.fsDB);
  copyHandle(copy->statusDB, live.statusDB);
  for (size_t i = 0; i < live.vaultDB.size(); ++i) copyHandle(copy->vaultDB[i], live.vaultDB[i]);
  return copy;
}

std::unique_ptr<Settings> snapshotServiceSettings(ServiceState& state) {
  std::lock_guard<std::mutex> guard(state.settingsLock);
  return cloneSettings(state.settings);
}

}  // namespace vorn::service
