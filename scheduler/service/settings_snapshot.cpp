#include "scheduler/service/settings_snapshot.h"

#include <mutex>

namespace vorn::service {

namespace {

CataloguePlace placeOf(const DBHandle& handle) { return {handle.path, handle.mode}; }

// A handle's path and mode, never its connection.
void placeHandle(DBHandle& to, const DBHandle& from) {
  to.path = from.path;
  to.mode = from.mode;
}

CataloguePlaces placesOf(const SettingsCatalogues& catalogues) {
  CataloguePlaces places;
  places.fsDB = placeOf(catalogues.fsDB);
  places.statusDB = placeOf(catalogues.statusDB);
  for (size_t i = 0; i < catalogues.vaultDB.size(); ++i) places.vaultDB[i] = placeOf(catalogues.vaultDB[i]);
  return places;
}

}  // namespace

SettingsView settingsViewOf(const Settings& live) {
  return SettingsView{live.config, live.secrets, placesOf(live.catalogues)};
}

SettingsView serviceSettingsView(ServiceState& state) {
  std::lock_guard<std::mutex> guard(state.settingsLock);
  return settingsViewOf(state.settings);
}

std::unique_ptr<Settings> cloneSettings(const Settings& live) {
  auto record = std::make_unique<Settings>();
  record->config = live.config;
  record->secrets = live.secrets;
  placeHandle(record->catalogues.fsDB, live.catalogues.fsDB);
  placeHandle(record->catalogues.statusDB, live.catalogues.statusDB);
  for (size_t i = 0; i < live.catalogues.vaultDB.size(); ++i)
    placeHandle(record->catalogues.vaultDB[i], live.catalogues.vaultDB[i]);
  return record;
}

}  // namespace vorn::service
