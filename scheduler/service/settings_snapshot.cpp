#include "scheduler/service/settings_snapshot.h"

#include <mutex>
#include <utility>

#include "engine/selection/model/selection_list.h"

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

// The day lists of a configuration moved aside for as long as it lives and
// moved back when it ends, however it ends. Moving a list moves no entry.
// The selections lock is held meanwhile, so a thread that reads the lists
// under it never finds them gone.
class ListsSetAside {
 public:
  explicit ListsSetAside(SettingsConfig& config)
      : held_(selectionsLock()), config_(config), lists_(std::move(config.selections)) {}
  ~ListsSetAside() { config_.selections = std::move(lists_); }
  ListsSetAside(const ListsSetAside&) = delete;
  ListsSetAside& operator=(const ListsSetAside&) = delete;

 private:
  std::lock_guard<std::mutex> held_;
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
