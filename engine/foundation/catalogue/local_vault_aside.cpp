#include "engine/foundation/catalogue/local_vault_aside.h"

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/vault_db.h"
#include "engine/foundation/log/logger.h"
#include "platform/fs/file_copy.h"
#include "platform/fs/files.h"

namespace vorn {

void setLocalVaultDatabaseAside(SettingsCatalogues& catalogues, const std::string& programFolder, int fromSlot) {
  if (fromSlot == 0) return;
  const std::string file = platform::joinPath(programFolder, vaultDBFileName(0, 0)), before = file + ".before";
  // A write-back that fails is logged as an Error there; the file then holds
  // the last state written, which is what is kept aside.
  (void)closeDB(catalogues.vaultDB[0]);
  if (!platform::pathExists(file)) return;  // none to keep
  logMessage(nullptr, -kLogInfo, "History retrieval, preserving [%s] as [%s]", file.c_str(), before.c_str());
  if (const uint32_t rc = platform::copyFileAtomic(file, before); rc != 0) {
    logMessage(nullptr, kLogError, "History retrieval could not preserve [%s] as [%s] (error %u); it stays in place",
               file.c_str(), before.c_str(), rc);
    return;
  }
  logMessage(nullptr, -kLogInfo, "History retrieval, deleting [%s]", file.c_str());
  // Left in place, it would go on describing the old local vault beside the
  // retrieved catalogue.
  if (const platform::FileResult removed = platform::removeFileIfPresent(file); !removed.ok())
    logMessage(nullptr, kLogError, "History retrieval could not delete %s", removed.describe().c_str());
}

}  // namespace vorn
