/*
 * Takes the list of damaged catalogue paths, compares it with each open handle of the run and
 * reopens those that match. mendDamagedCatalogues passes every handle through mendOne and sums up
 * the answers, which decide whether the fatal flag is cleared.
 */
#include "engine/control/run/catalogue_mending.h"

#include <algorithm>
#include <string>
#include <vector>

#include "engine/foundation/catalogue/rebuild/verified_open.h"
#include "engine/foundation/log/logger.h"

namespace vorn {

namespace {

// 1 when h held a damaged file that was rebuilt and is open again, 0 when it
// held none, -1 when it could not be mended (the verified open said why).
int mendOne(Settings& s, DBHandle& h, bool vault, const std::vector<std::string>& damaged) {
  if (h.db == nullptr || std::find(damaged.begin(), damaged.end(), h.path) == damaged.end()) return 0;
  // Copied first, so that the messages can name the file whatever the reopening does to the
  // handle.
  const std::string path = h.path;
  bool rebuilt = false;
  const int rc = reopenDamagedCatalogue(s.run, h, vault, s.config.dbjournal, s.config.conservememory != 0, rebuilt);
  if (rc != 0 || h.db == nullptr) {
    logMessage(nullptr, kLogError, "Catalogue [%s] is damaged and could not be opened again (error %d)", path.c_str(),
               rc);
    return -1;
  }
  logMessage(nullptr, kLogError,
             rebuilt ? "Catalogue [%s] is damaged; it was rebuilt from what could still be read (the damaged file is "
                       "kept beside it) and the backup goes on with it, storing again what it no longer records"
                     : "Catalogue [%s] met damage that a whole check of it no longer finds; the backup goes on with it",
             path.c_str());
  return 1;
}

}  // namespace

bool mendDamagedCatalogues(Settings& s) {
  const std::vector<std::string> damaged = takeDamagedCatalogues();
  if (damaged.empty()) return false;
  int mended = 0;
  bool failed = false;
  auto mend = [&](DBHandle& h, bool vault) {
    // A failure does not end the round: the remaining handles are still tried.
    const int r = mendOne(s, h, vault, damaged);
    mended += r > 0 ? 1 : 0;
    failed = failed || r < 0;
  };
  mend(s.catalogues.fsDB, false);
  for (int slot = 0; slot < kVaultSlots; ++slot) mend(s.catalogues.vaultDB[static_cast<size_t>(slot)], true);
  // One mended and one failed catalogue still give false, and the fatal flag stays set. A damaged
  // path that matches no open handle mends nothing and ends here too.
  if (mended == 0 || failed) return false;
  s.run.fatalFlag.store(0);
  return true;
}

}  // namespace vorn
