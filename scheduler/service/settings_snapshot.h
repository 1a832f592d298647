// Private, read-only copies of the service's settings for a thread that
// works on its own: a console request, an engine launch, a remote-management
// check-in. A request takes a SettingsView; its secrets are deciphered under
// the view's own configuration. Only a page save works on a copy of the
// whole settings. A view carries no selection lists: the requests that read
// or change them work on the live lists, under the settings lock.
#pragma once
#include <memory>

#include "engine/foundation/config/settings.h"
#include "scheduler/service/service_state.h"

namespace vorn::service {

// Every configuration field but the ten day lists, which a view never
// carries: selections cannot be named through it, so no request can take
// the view's empty lists for the live ones by mistake. It passes as a
// SettingsConfig to what reads the configuration.
struct ViewConfig : SettingsConfig {
  ViewConfig() = default;
  // A copy of config's fields, its lists empty whatever config holds.
  explicit ViewConfig(const SettingsConfig& config);

 private:
  using SettingsConfig::selections;
};

// What the service reads of its settings: every configuration field but the
// selection lists, and every secret (still enciphered).
struct SettingsView {
  ViewConfig config;
  SettingsSecrets secrets;
};

// The view of a configuration and its secrets. The caller holds the settings
// lock while it is made: the lists are set aside, under the selections lock,
// while the configuration is copied and are back in place on return, so
// none of their entries is ever copied.
SettingsView settingsViewOf(SettingsConfig& config, const SettingsSecrets& secrets);

// settingsViewOf the service's record, under its settings lock.
SettingsView serviceSettingsView(ServiceState& state);

// A copy of every configuration field and every (still enciphered) secret
// of live. The caller holds the settings lock while the copy is made. Taken
// where both are worked on: a page save's work copy, the values a reload
// keeps when the file refuses them. An engine launch and the
// remote-management check-in need none: each keeps a copy of the
// configuration alone.
std::unique_ptr<ServiceSettings> cloneSettings(const ServiceSettings& live);

// Empties the service's settings before they are loaded again or when the
// service stops: the configuration at its first defaults, no secret, the
// selection run's findings and stop flags cleared. The caller holds the
// settings lock.
void resetServiceSettings(ServiceSettings& settings, RunState& selectionRun);

}  // namespace vorn::service
