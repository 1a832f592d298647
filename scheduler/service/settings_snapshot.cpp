#include "scheduler/service/settings_snapshot.h"

#include <mutex>
#include <utility>

namespace vorn::service {

namespace {

CataloguePlace placeOf(const DBHandle& handle) { return {handle.path, handle.mode}; }

void placeHandle(DBHandle& to, const CataloguePlace& place) {
  to.path = place.path;
  to.mode = place.mode;
}

CataloguePlaces placesOf(const SettingsCatalogues& catalogues) {
  CataloguePlaces places;
  places.fsDB = placeOf(catalogues.fsDB);
  places.statusDB = placeOf(catalogues.statusDB);
  for (size_t i = 0; i < catalogues.vaultDB.size(); ++i) places.vaultDB[i] = placeOf(catalogues.vaultDB[i]);
  return places;
}

// A fresh record of the configuration, the secrets and the catalogue
// places; no connection is open and the run state is new.
std::unique_ptr<Settings> recordOf(const SettingsConfig& config, const SettingsSecrets& secrets,
                                   const CataloguePlaces& places) {
  auto record = std::make_unique<Settings>();
  record->config = config;
  record->secrets = secrets;
  placeHandle(record->catalogues.fsDB, places.fsDB);
  placeHandle(record->catalogues.statusDB, places.statusDB);
  for (size_t i = 0; i < places.vaultDB.size(); ++i) placeHandle(record->catalogues.vaultDB[i], places.vaultDB[i]);
  return record;
}

// The day lists of a configuration moved aside for as long as it lives and
// moved back when it ends, however it ends. Moving a list moves no entry.
class ListsSetAside {
 public:
  explicit ListsSetAside(SettingsConfig& config) : config_(config), lists_(std::move(config.selections)) {}
  ~ListsSetAside() { config_.selections = std::move(lists_); }
  ListsSetAside(const ListsSetAside&) = delete;
  ListsSetAside& operator=(const ListsSetAside&) = delete;

 private:
  SettingsConfig& config_;
  SelectionLists lists_;
};

}  // namespace

ViewConfig::ViewConfig(const SettingsConfig& config) : SettingsConfig(config) {
  for (SelectionList& list : SettingsConfig::selections) list = {};
}

SettingsView settingsViewOf(Settings& live) {
  const ListsSetAside aside(live.config);
  return SettingsView{ViewConfig(live.config), live.secrets, placesOf(live.catalogues)};
}

SettingsView serviceSettingsView(ServiceState& state) {
  std::lock_guard<std::mutex> guard(state.settingsLock);
  return settingsViewOf(state.settings);
}

std::unique_ptr<Settings> engineSettingsFor(const SettingsView& view) {
  return recordOf(view.config, view.secrets, view.catalogues);
}

std::unique_ptr<Settings> cloneSettings(const Settings& live) {
  return recordOf(live.config, live.secrets, placesOf(live.catalogues));
}

std::unique_ptr<Settings> snapshotServiceSettings(ServiceState& state) {
  std::lock_guard<std::mutex> guard(state.settingsLock);
  return cloneSettings(state.settings);
}

}  // namespace vorn::service
