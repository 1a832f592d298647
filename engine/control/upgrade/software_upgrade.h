// The self-upgrade: the build number published on the download server is
// compared with this build's; a newer engine package is downloaded, its
// signature checked, unpacked in <program folder>/zupgrade/, and the engine,
// the front end and the scheduling service's program are swapped in; the
// web console's folder comes from a second package.
//
// The package holds its programs in "64_bit/Linux/" ("vorn", "vorn_scheduler"
// and, when there is one, "vorn_gui"); a package without that folder is read
// from the family folder of upgradeFamily. The service program is
// then started with "-s"; the new programs run from their next start.
//
// Nothing is taken without the upgrade public key of INI upgradekey: with
// none, every upgrade is refused with a line saying so.
#pragma once
#include <string>
#include <vector>

#include "engine/foundation/config/settings.h"

namespace vorn {

// This build's number: an upgrade is offered when the published one is greater.
constexpr int kUpgradeBuild = 20100;

// 1 when an upgrade was staged (the engine and the service program swapped
// in, and the front end when the package holds one), else 0. message
// stays as the caller passed it: nothing here writes to it.
[[nodiscard]] int software_upgrade(Settings& settings, int force, std::string* message);
[[nodiscard]] int check_software_upgrade(Settings& settings);
[[nodiscard]] int force_software_upgrade(Settings& settings, int force);

// Without force: -1 when the version file cannot be fetched, 0 when the
// published number is not greater than this build's; otherwise (and with
// force) the result of download_and_unzip.
[[nodiscard]] int fetch_upgrade(Settings& settings, const std::string& workFolder, const std::string& localName,
                                const std::string& url, std::string& error, bool beta, bool force);

// "<program folder>/zupgrade/".
std::string upgradeWorkFolder(const SettingsConfig& config);
// The package folder for this system's OS name ("Windows_2012" unless the
// name begins with one of the older families).
std::string upgradeFamily(const std::string& osName);
// Does the base name take the beta channel?
bool betaChannel(const std::string& baseName);

// "-upgrade", "-checkupgrade", "-forceupgrade" and "-unzip".
[[nodiscard]] int option_upgrade(Settings& s, const std::vector<std::string>& args);
[[nodiscard]] int option_checkupgrade(Settings& s, const std::vector<std::string>& args);
[[nodiscard]] int option_forceupgrade(Settings& s, const std::vector<std::string>& args);
[[nodiscard]] int option_unzip(Settings& s, const std::vector<std::string>& args);

}  // namespace vorn
