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
  copy->config = live.config;
  copy->secrets = live.secrets;
  copyHandle(copy->catalogues.fsDB, live.catalogues.fsDB);
  copyHandle(copy->catalogues.statusDB, live.catalogues.statusDB);
  for (size_t i = 0; i < live.catalogues.vaultDB.size(); ++i)
    copyHandle(copy->catalogues.vaultDB[i], live.catalogues.vaultDB[i]);
  return copy;
}

std::unique_ptr<Settings> snapshotServiceSettings(ServiceState& state) {
  std::lock_guard<std::mutex> guard(state.settingsLock);
  return cloneSettings(state.settings);
}

}  // namespace vorn::service
