// Where a restorable computer's file catalogue is and how the console reads
// it: read-only, never created, never changed.
#pragma once
#include <sqlite3.h>

#include <memory>
#include <string>

#include "engine/foundation/config/settings.h"

namespace vorn::console::browse {

// "<computer>@<domain> (local)" of the machine that runs the service.
std::string localComputerLabel(const SettingsConfig& config);

// A computer label resolved: the local label (compared ignoring case) names
// the program folder's fs.db; "<computer>@<domain>" names the copy that the
// engine's history retrieval left in
// <cache>/restore/<account>/meta/<domain>/<computer>/fs.db. A label whose
// names are not plain names (a '/', "..", blanks, quotes) names nothing.
struct CatalogueSite {
  bool valid = false;
  bool local = false;
  std::string file, domain, computer;
};
CatalogueSite locateCatalogue(const SettingsConfig& config, const std::string& label);

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using CatalogueDb = std::unique_ptr<sqlite3, DbCloser>;

// The catalogue opened read-only; nullptr when it is missing or does not open.
CatalogueDb openCatalogueReadOnly(const CatalogueSite& site);

}  // namespace vorn::console::browse
