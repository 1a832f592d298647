// Private, read-only copies of the service's one settings record for a
// thread that works on its own: a console request, an engine launch, a
// remote-management check-in. A request takes a SettingsView, the part of
// the record the service itself reads; its secrets are deciphered under the
// view's own configuration. Only a page save works on a whole record. A view
// carries no selection lists: the requests that read or change them work on
// the live record's lists, under the settings lock.
#pragma once
#include <array>
#include <memory>
#include <string>

#include "engine/foundation/config/settings.h"
#include "scheduler/service/service_state.h"

namespace vorn::service {

// Where one catalogue lives and how it is opened, without its connection.
struct CataloguePlace {
  std::string path;
  int mode = kDBClosed;
};

// The catalogues' places: fs.db, status.db and each vault slot's database.
struct CataloguePlaces {
  CataloguePlace fsDB, statusDB;
  std::array<CataloguePlace, kVaultSlots> vaultDB{};
};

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

// What the service reads of its settings record: every configuration field
// but the selection lists, every secret (still enciphered) and the
// catalogues' places. It holds no connection and no run state, so nothing
// the live record opened can be used, closed or freed through it.
struct SettingsView {
  ViewConfig config;
  SettingsSecrets secrets;
  CataloguePlaces catalogues;
};

// The view of live. The caller holds the settings lock while it is made:
// the lists are set aside, under the selections lock, while the
// configuration is copied and are back in place on return, so none of
// their entries is ever copied.
SettingsView settingsViewOf(Settings& live);

// settingsViewOf the service's record, under its settings lock.
SettingsView serviceSettingsView(ServiceState& state);

// A copy of every configuration field and every (still enciphered) secret
// of live. The copy holds no database connection: only each handle's path
// and mode come along, so nothing the live record opened can be used, closed
// or freed through a snapshot. The run state starts afresh. The caller holds
// the settings lock while the copy is made. Taken where a whole record is
// worked on: a page save's work copy (the INI and key chain writers take the
// record). An engine launch and the remote-management check-in need none:
// each keeps a copy of the configuration alone.
std::unique_ptr<Settings> cloneSettings(const Settings& live);

}  // namespace vorn::service
