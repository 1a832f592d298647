/*
 * Turns a computer's label into the place of its catalogue and opens that catalogue for reading.
 * locateCatalogue() only builds the site; openCatalogueReadOnly() then checks the disk. Failure
 * travels as an invalid site and then a null handle.
 */
#include "scheduler/console/browse/restore_catalogue.h"

#include <strings.h>

#include "engine/foundation/catalogue/database.h"
#include "platform/fs/files.h"
#include "scheduler/engine_control/engine_commands.h"

namespace vorn::console::browse {

std::string localComputerLabel(const SettingsConfig& config) {
  return config.computer + "@" + config.domain + " (local)";
}

CatalogueSite locateCatalogue(const SettingsConfig& config, const std::string& label) {
  CatalogueSite site;
  const std::string local = localComputerLabel(config);
  if (label.size() == local.size() && strcasecmp(label.c_str(), local.c_str()) == 0) {
    site.valid = site.local = true;
    site.file = platform::joinPath(config.path, "fs.db");
    site.domain = config.domain;
    site.computer = config.computer;
    return site;
  }
  const size_t at = label.find('@');
  if (at == std::string::npos) return site;
  site.computer = label.substr(0, at);
  site.domain = label.substr(at + 1);
  // Both names and the account become path components, so each must be a plain host name. A
  // refused site keeps its names but stays invalid.
  if (!service::isPlainHostName(site.computer) || !service::isPlainHostName(site.domain) ||
      !service::isPlainHostName(config.account) || config.cache.empty())
    return site;
  site.valid = true;
  site.file = config.cache + "/restore/" + config.account + "/meta/" + site.domain + "/" + site.computer + "/fs.db";
  return site;
}

CatalogueDb openCatalogueReadOnly(const CatalogueSite& site) {
  if (!site.valid || !platform::statPath(site.file).isRegular) return nullptr;
  sqlite3* db = nullptr;
  const int rc = openDBRetry(site.file, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX);
  // Takes ownership before rc is tested, so a handle delivered along with an error is released
  // too.
  CatalogueDb held(db);
  return rc == SQLITE_OK ? std::move(held) : nullptr;
}

}  // namespace vorn::console::browse
