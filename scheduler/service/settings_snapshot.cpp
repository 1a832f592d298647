#include "scheduler/service/settings_snapshot.h"

#include <mutex>
#include <utility>

#include "engine/foundation/config/settings_life.h"
#include "engine/selection/model/selection_list.h"

namespace vorn::service {

namespace {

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

SettingsView settingsViewOf(SettingsConfig& config, const SettingsSecrets& secrets) {
  const ListsSetAside aside(config);
  return SettingsView{ViewConfig(config), secrets};
}

SettingsView serviceSettingsView(ServiceState& state) {
  std::lock_guard<std::mutex> guard(state.settingsLock);
  return settingsViewOf(state.settings.config, state.settings.secrets);
}

std::unique_ptr<ServiceSettings> cloneSettings(const ServiceSettings& live) {
  return std::make_unique<ServiceSettings>(live);
}

void resetServiceSettings(ServiceSettings& settings, RunState& selectionRun) {
  resetConfig(settings.config);
  settings.secrets = SettingsSecrets{};
  clearRunFindings(selectionRun);
}

}  // namespace vorn::service
